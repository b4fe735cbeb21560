#!/usr/bin/env bash
# Sets up what building, the demo, the tests or the wheel need: Debian packages with apt-get, and
# Python packages with pip inside the project's virtual environment ($VENV, default .venv), made
# from $PYTHON (default python3). A system interpreter such as Debian's is marked externally
# managed and refuses pip installs, so nothing is ever installed into it.
#
# REQUIREMENTS names the requirements file of the command at hand (default requirements-dev.txt,
# everything the tests need); each file is installed once and again only after it changes.
# Extra Debian packages named as arguments are installed the same way (the fuzzing set-up adds
# clang this way). Idempotent, and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ make pkg-config libzstd-dev libdeflate-dev libpcre2-dev libnghttp2-dev libsimdjson-dev zlib1g-dev curl "$@")
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
REQUIREMENTS=${REQUIREMENTS:-requirements-dev.txt}

apt_install() {
  local missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing system packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

apt_install "${APT_PACKAGES[@]}"

# The virtual environment, made again only when it is missing or its base interpreter changed
# (named by its installation, which the environment's own python3 shares).
base="$("$PYTHON" -c 'import sys; print(sys.base_prefix, sys.version.split()[0])')"
if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$VENV/.korvel-base" 2>/dev/null)" != "$base" ]; then
  echo "making the virtual environment $VENV from $base"
  rm -rf "$VENV"
  if ! "$PYTHON" -m venv "$VENV" > /dev/null 2>&1; then
    # Debian ships venv's pip bootstrap separately: python3-venv (python3.X-venv).
    rm -rf "$VENV"
    version="$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    apt_install python3-venv "python$version-venv"
    "$PYTHON" -m venv "$VENV"
  fi
  echo "$base" > "$VENV/.korvel-base"
fi

# Python packages: skipped while the requirements files are unchanged since the last install.
stamp="$VENV/.korvel-$(basename "$REQUIREMENTS" .txt)"
want="$(cat requirements*.txt | sha256sum | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "installing Python packages from $REQUIREMENTS into $VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$REQUIREMENTS"
  echo "$want" > "$stamp"
fi
