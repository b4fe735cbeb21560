#!/usr/bin/env bash
# Installs what building and testing need: Debian packages with apt-get, Python packages with
# pip. Idempotent, and quick when everything is already there. Extra Debian packages named as
# arguments are installed the same way (the fuzzing set-up adds clang this way).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ make pkg-config libzstd-dev libdeflate-dev libpcre2-dev libnghttp2-dev libsimdjson-dev zlib1g-dev curl "$@")
PYTHON=${PYTHON:-python3}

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

# Python packages: skipped when the requirements and the interpreter are unchanged since the
# last successful install.
mkdir -p build
stamp=build/.python-deps
want="$("$PYTHON" -c 'import sys; print(sys.executable, sys.version)') $(sha256sum requirements-dev.txt | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "installing Python packages from requirements-dev.txt"
  "$PYTHON" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" > "$stamp"
fi
