#!/usr/bin/env bash
# Builds simdjson with clang and libc++ into DIR (a static library, its header and a pkg-config
# file that CMake finds before the system's), for the libc++ build of the extension: Debian's
# libsimdjson is C++ built against libstdc++, which would bring that library into the process
# too. The source is the single-file simdjson inside Debian 12's own source package, the same
# release as its libsimdjson-dev (so the JSON reader behaves as in the normal build), fetched
# with apt-get source and pinned by the hash of its .dsc, which dpkg-source checks the rest by.
# apt needs deb-src entries for Debian 12.
#
#   scripts/libcxx_simdjson.sh DIR
set -euo pipefail

dir=${1:?usage: scripts/libcxx_simdjson.sh DIR}
VERSION=3.0.1-1
DSC_SHA256=83aae46d3ab6729f8dffe0755e3e780f5052120bc9dadf012898b6c2fb9b574b

[ -f "$dir/libsimdjson.a" ] && [ -f "$dir/simdjson.pc" ] && exit 0
mkdir -p "$dir/download"
dsc="$dir/download/simdjson_$VERSION.dsc"
if [ ! -f "$dsc" ]; then
  if [ -z "$(apt-cache showsrc simdjson 2>/dev/null)" ]; then
    echo "apt has no source package entries: add a deb-src line for Debian 12 and run apt-get update" >&2
    exit 1
  fi
  (cd "$dir/download" && apt-get source --download-only -qq "simdjson=$VERSION")
fi
echo "$DSC_SHA256  $dsc" | sha256sum --check --quiet -
rm -rf "$dir/source"
dpkg-source --require-strong-checksums -x "$dsc" "$dir/source" > "$dir/download/unpack.log"
cp "$dir/source/singleheader/simdjson.h" "$dir/simdjson.h"
echo "building simdjson $VERSION with libc++"
clang++ -std=c++17 -stdlib=libc++ -O2 -fPIC -DNDEBUG -I "$dir" -c "$dir/source/singleheader/simdjson.cpp" \
  -o "$dir/simdjson.o"
ar rcs "$dir/libsimdjson.a" "$dir/simdjson.o"
cat > "$dir/simdjson.pc" <<PC
Name: simdjson
Description: simdjson $VERSION built with libc++
Version: ${VERSION%-*}
Cflags: -I$(cd "$dir" && pwd)
Libs: -L$(cd "$dir" && pwd) -lsimdjson
PC
