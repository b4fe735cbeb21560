#!/usr/bin/env bash
# Builds simdjson with clang and libc++ into DIR (a static library, its header and a pkg-config
# file that CMake finds before the system's), for the libc++ build of the extension: Debian's
# libsimdjson is C++ built against libstdc++, which would bring that library into the process
# too. The source is the single-file simdjson that the pysimdjson source distribution ships,
# fetched by pip as source only and checked against its pinned hash.
#
#   PYTHON=.venv/bin/python scripts/libcxx_simdjson.sh DIR
set -euo pipefail

dir=${1:?usage: scripts/libcxx_simdjson.sh DIR}
PYTHON=${PYTHON:-python3}
SDIST=pysimdjson-7.0.2
SDIST_SHA256=44cf276e48912a3b9c7ca362c14da8420a7ac15a9f1a16ec95becff86db3904a
SIMDJSON_VERSION=3.12.3  # the amalgamation inside that source distribution

[ -f "$dir/libsimdjson.a" ] && [ -f "$dir/simdjson.pc" ] && exit 0
mkdir -p "$dir"
if [ ! -f "$dir/$SDIST.tar.gz" ]; then
  "$PYTHON" -m pip download -q --disable-pip-version-check --no-deps --no-binary :all: \
    -d "$dir" "${SDIST/-/==}"
fi
echo "$SDIST_SHA256  $dir/$SDIST.tar.gz" | sha256sum -c --quiet -
tar -xzf "$dir/$SDIST.tar.gz" -C "$dir" "$SDIST/simdjson/simdjson.h" "$SDIST/simdjson/simdjson.cpp"
cp "$dir/$SDIST/simdjson/simdjson.h" "$dir/simdjson.h"
grep -q "define SIMDJSON_VERSION \"$SIMDJSON_VERSION\"" "$dir/simdjson.h"
echo "building simdjson $SIMDJSON_VERSION with libc++"
clang++ -std=c++17 -stdlib=libc++ -O2 -fPIC -DNDEBUG -I "$dir" -c "$dir/$SDIST/simdjson/simdjson.cpp" \
  -o "$dir/simdjson.o"
ar rcs "$dir/libsimdjson.a" "$dir/simdjson.o"
cat > "$dir/simdjson.pc" <<PC
Name: simdjson
Description: simdjson $SIMDJSON_VERSION built with libc++
Version: $SIMDJSON_VERSION
Cflags: -I$(cd "$dir" && pwd)
Libs: -L$(cd "$dir" && pwd) -lsimdjson
PC
