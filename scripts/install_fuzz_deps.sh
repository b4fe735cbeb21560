#!/usr/bin/env bash
# Installs what the libFuzzer harnesses need on top of the normal build: clang and its
# libFuzzer/sanitizer runtimes. Kept apart from install_deps.sh so the test path needs no clang.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
APT_PACKAGES=(clang libclang-rt-dev)
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing system packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
