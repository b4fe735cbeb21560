#!/usr/bin/env bash
# Builds the manylinux2014 wheel for one architecture (x86_64 or aarch64) into dist/.
#
# Zig's clang cross-compiles for glibc 2.17 from any host, so the wheel runs on every Linux of
# that glibc or newer. The libraries the core uses are built here from Debian 12's source
# packages (packaging/fetch_sources.sh), static and position-independent, and linked into the
# one extension together with Zig's libc++: the wheel needs nothing from the system but the C
# library. auditwheel then checks the result against the manylinux2014 policy and tags it.
#
# Usage: packaging/build_wheel.sh ARCH. PY names the Python that runs the build (the project's
# virtual environment, with requirements-wheel.txt); JOBS the parallel compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

ARCH=${1:?usage: build_wheel.sh x86_64|aarch64}
PY=${PY:-.venv/bin/python}
JOBS=${JOBS:-$(nproc)}
ROOT=$PWD
WORK=$ROOT/build/wheel-$ARCH
PREFIX=$WORK/prefix
SOURCES=$ROOT/build/wheel-sources
TOOLCHAIN=$ROOT/packaging/zig-toolchain.cmake
export KORVEL_WHEEL_ARCH=$ARCH KORVEL_ZIG_TOOLS=$WORK/bin

bash packaging/fetch_sources.sh "$SOURCES"

# The compiler wrappers: CMake and the libraries' makefiles take a compiler as one program.
zig="$("$PY" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"
mkdir -p "$WORK/bin" "$PREFIX/lib/pkgconfig" "$PREFIX/include"
for tool in cc c++; do
  printf '#!/bin/sh\nexec "%s" %s -target %s-linux-gnu.2.17 "$@"\n' "$zig" "$tool" "$ARCH" > "$WORK/bin/$tool"
done
for tool in ar ranlib; do
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" > "$WORK/bin/$tool"
done
chmod +x "$WORK/bin"/*

log() { echo "[wheel $ARCH] $*"; }

# Runs a step with its output in a log file, shown only when the step fails.
quiet() {
  local logfile=$1
  shift
  if ! "$@" > "$logfile" 2>&1; then
    tail -n 40 "$logfile"
    echo "failed: $*  (log: $logfile)" >&2
    exit 1
  fi
}

# One library through its own CMake build: the static library alone, no programs or tests.
# (Current CMake refuses these releases' old minimum versions unless told a newer floor.)
cmake_library() {
  local name=$1 dir=$2
  shift 2
  quiet "$WORK/$name.log" cmake -S "$dir" -B "$WORK/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DCMAKE_POLICY_VERSION_MINIMUM=3.5 "$@"
  quiet "$WORK/$name.log" cmake --build "$WORK/$name" -j "$JOBS"
  quiet "$WORK/$name.log" cmake --install "$WORK/$name"
}

# The makefile-built libraries are built in a copy of their sources, one per architecture.
copy_sources() {
  rm -rf "$WORK/$1"
  cp -r "$SOURCES/$1" "$WORK/$1"
}

build_zstd() {
  cmake_library zstd "$SOURCES/zstd/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_LEGACY_SUPPORT=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
}

build_pcre2() {
  cmake_library pcre2 "$SOURCES/pcre2" -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON \
    -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON \
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
    -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
}

build_nghttp2() {
  cmake_library nghttp2 "$SOURCES/nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_THREADS=OFF
}

build_simdjson() {
  cmake_library simdjson "$SOURCES/simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=OFF
}

build_libdeflate() {
  copy_sources libdeflate
  quiet "$WORK/libdeflate.log" make -C "$WORK/libdeflate" -j "$JOBS" libdeflate.a \
    CC="$WORK/bin/cc" AR="$WORK/bin/ar" CFLAGS="-fPIC"
  cp "$WORK/libdeflate/libdeflate.a" "$PREFIX/lib/"
  cp "$WORK/libdeflate/libdeflate.h" "$PREFIX/include/"
  local version
  version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' "$WORK/libdeflate/libdeflate.h")
  sed -e "s|@PREFIX@|$PREFIX|" -e "s|@LIBDIR@|$PREFIX/lib|" -e "s|@INCDIR@|$PREFIX/include|" \
    -e "s|@VERSION@|$version|" "$WORK/libdeflate/libdeflate.pc.in" > "$PREFIX/lib/pkgconfig/libdeflate.pc"
}

build_zlib() {
  copy_sources zlib
  (
    cd "$WORK/zlib"
    export CC="$WORK/bin/cc" AR="$WORK/bin/ar" CFLAGS="-O2 -fPIC"
    quiet "$WORK/zlib.log" ./configure --static --prefix="$PREFIX"
    quiet "$WORK/zlib.log" make -j "$JOBS" libz.a
    quiet "$WORK/zlib.log" make install
  )
}

# Each library once per architecture; a stamp names the sources it was built from.
for lib in zstd libdeflate pcre2 nghttp2 simdjson zlib; do
  stamp="$PREFIX/.built-$lib"
  want=$(cat "$SOURCES/$lib/.korvel-source")
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    log "building $want"
    start=$SECONDS
    "build_$lib"
    echo "$want" > "$stamp"
    log "built $lib in $((SECONDS - start)) s"
  fi
done

# The extension, through the project's own build backend; the platform tag is the target's.
# Cross builds take CPython's headers of the target from Debian's package for it (they only
# differ in pyconfig.h, which Debian's headers pick by the compiler's target).
python_headers=()
if [ "$ARCH" != "$(uname -m)" ]; then
  [ "$ARCH" = aarch64 ] || { echo "no headers for $ARCH here" >&2; exit 1; }
  bash packaging/arm64_root.sh headers build/arm64-root
  include=$ROOT/build/arm64-root/usr/include
  python_headers=(--config-settings=cmake.define.Python_INCLUDE_DIR="$include/python3.11"
                  --config-settings=cmake.define.CMAKE_CXX_FLAGS="-isystem $include")
fi
log "building the extension"
start=$SECONDS
rm -rf "$WORK/raw" "$WORK/extension"
PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH="" _PYTHON_HOST_PLATFORM="linux-$ARCH" \
CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" \
  "$PY" -m pip wheel --no-deps --no-build-isolation -q -w "$WORK/raw" \
    --config-settings=build-dir="$WORK/extension" \
    --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" "${python_headers[@]}" .
log "built the extension in $((SECONDS - start)) s"

# auditwheel tags the wheel with the oldest policy it meets (it takes no explicit policy for
# another architecture); the wheel test requires manylinux_2_17.
mkdir -p dist
rm -f dist/*_"$ARCH".whl
"$PY" -m auditwheel repair -w dist "$WORK"/raw/*.whl
