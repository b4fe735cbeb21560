#!/usr/bin/env bash
# Tests the aarch64 wheel on Debian 12's arm64 CPython, run by qemu-user on this machine: a fresh
# virtual environment, the wheel installed from its file, then the walk through the example
# captures, the README's Python examples, and the protocol and codec tests against the
# installed extension (every entry point of the module is called by them).
#
# Debian's arm64 packages are unpacked into a root of their own (packaging/arm64_root.sh); a
# launcher runs the interpreter under qemu with that root and tells it the name it was called
# by, so a virtual environment's python finds its pyvenv.cfg and the children it starts (pip,
# the tests' subprocesses) run the same way without a binfmt handler.
#
# Usage: packaging/test_aarch64.sh WHEEL
set -euo pipefail
cd "$(dirname "$0")/.."

WHEEL=$(realpath "${1:?usage: test_aarch64.sh WHEEL}")
ROOT=$PWD
ARM=$ROOT/build/arm64-root
WORK=$ROOT/build/wheel-test-aarch64
QEMU=$(command -v qemu-aarch64-static || command -v qemu-aarch64) ||
  { echo "qemu-user is needed: apt-get install qemu-user-static" >&2; exit 1; }

# Peers of the tests run here; pure Python or with arm64 wheels.
PEERS=(pytest hypothesis h11 h2 wsproto zstandard protobuf grpcio-tools opentelemetry-proto)
# The protocol and codec tests, the README's examples and the walk: those that need neither
# the C++ test programs of the in-tree build nor a network peer of the host's architecture.
TESTS=(
  tests/test_module.py tests/test_limits.py tests/test_vocabulary.py
  tests/test_http1.py tests/test_http2.py tests/test_websocket.py tests/test_grpc.py
  tests/test_json_rpc.py tests/test_claude_stream.py
  tests/test_llm_semantics.py tests/test_llm_streams.py
  tests/test_pii.py tests/test_envelope_objects.py tests/test_envelope_bytes.py
  tests/test_otlp_export.py tests/test_otlp_split.py tests/test_otlp_decode.py
  tests/test_readme.py tests/test_walk.py
)

bash packaging/arm64_root.sh python "$ARM"

rm -rf "$WORK"
mkdir -p "$WORK"
printf '#!/bin/sh\nexec "%s" -L "%s" -0 "$0" "%s/usr/bin/python3.11" "$@"\n' "$QEMU" "$ARM" "$ARM" > "$WORK/python3"
chmod +x "$WORK/python3"
vpy=$WORK/venv/bin/python

start=$SECONDS
echo "[aarch64] making a virtual environment of $("$WORK/python3" -c 'import platform, sys; print(platform.machine(), "CPython", sys.version.split()[0])')"
"$WORK/python3" -m venv "$WORK/venv"
echo "[aarch64] installing $(basename "$WHEEL") and the test peers"
"$vpy" -m pip install -q --disable-pip-version-check --no-deps "$WHEEL"
"$vpy" -m pip install -q --disable-pip-version-check --only-binary :all: "${PEERS[@]}"
echo "[aarch64] ready in $((SECONDS - start)) s: $(env -u PYTHONPATH "$vpy" -c \
  'import platform, korvel_sdk._korvel_native as n; print(platform.machine(), n.__file__)')"

# The installed wheel alone: the source tree's python/ is left off the path.
cd "$ROOT"
env -u PYTHONPATH "$vpy" -m pytest -q -p no:cacheprovider -o pythonpath="tests examples" \
  --hypothesis-profile=emulated "${TESTS[@]}" "${@:2}"
echo "[aarch64] tests done in $((SECONDS - start)) s in all"
