#!/usr/bin/env bash
# Unpacks Debian 12 arm64 packages into a directory of their own, DEST, which serves as the
# root of an arm64 system under qemu-user (-L DEST): nothing is installed into this machine's
# own system. `headers` unpacks CPython's arm64 headers alone, which the aarch64 build of the
# extension compiles against; `python` adds the interpreter and what it loads, with venv and
# pip, for the emulated test of the wheel.
#
# Usage: packaging/arm64_root.sh headers|python DEST
set -euo pipefail

SET=${1:?usage: arm64_root.sh headers|python DEST}
DEST=${2:?usage: arm64_root.sh headers|python DEST}

HEADERS=(libpython3.11-dev:arm64)
PYTHON=(
  libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64 gcc-12-base:arm64
  python3.11:arm64 python3.11-minimal:arm64 python3.11-venv:arm64
  libpython3.11-minimal:arm64 libpython3.11-stdlib:arm64 libpython3.11:arm64
  libexpat1:arm64 zlib1g:arm64 libssl3:arm64 libffi8:arm64 libbz2-1.0:arm64 liblzma5:arm64
  libsqlite3-0:arm64 libncursesw6:arm64 libtinfo6:arm64 libreadline8:arm64 libuuid1:arm64
  libcrypt1:arm64 libdb5.3:arm64 libnsl2:arm64 libtirpc3:arm64
  libgssapi-krb5-2:arm64 libkrb5-3:arm64 libk5crypto3:arm64 libkrb5support0:arm64
  libcom-err2:arm64 libkeyutils1:arm64
  python3-pip-whl python3-setuptools-whl media-types libtirpc-common
)
case $SET in
  headers) PACKAGES=("${HEADERS[@]}") ;;
  python) PACKAGES=("${HEADERS[@]}" "${PYTHON[@]}") ;;
  *) echo "unknown set $SET" >&2; exit 1 ;;
esac

# Each package is fetched and unpacked once; DEST/.korvel-packages lists those unpacked.
missing=()
for pkg in "${PACKAGES[@]}"; do
  grep -qx "$pkg" "$DEST/.korvel-packages" 2>/dev/null || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# apt knows arm64 packages once the architecture is added (once, by the first call).
if ! dpkg --print-foreign-architectures | grep -x arm64 > /dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
fi

echo "unpacking Debian's arm64 packages into $DEST: ${missing[*]}"
debs="$DEST/.debs"
rm -rf "$debs"
mkdir -p "$debs"
# apt checks each package against the signed index as it downloads it.
(cd "$debs" && apt-get download -qq "${missing[@]}" 2>&1 | grep -v "Download is performed unsandboxed" || true)
for pkg in "${missing[@]}"; do
  deb=$(compgen -G "$debs/${pkg%:*}_*.deb") || { echo "apt-get download did not fetch $pkg" >&2; exit 1; }
  dpkg-deb -x "$deb" "$DEST"
  echo "$pkg" >> "$DEST/.korvel-packages"
done
rm -rf "$debs"
