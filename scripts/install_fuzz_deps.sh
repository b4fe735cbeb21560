#!/usr/bin/env bash
# Installs what the libFuzzer harnesses need on top of the normal build: clang and its
# libFuzzer/sanitizer runtimes. Kept apart from the plain set-up so the test path needs no clang.
set -euo pipefail
exec bash "$(dirname "$0")/install_deps.sh" clang libclang-rt-dev
