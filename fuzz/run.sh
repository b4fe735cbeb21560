#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan + coverage) in build/fuzz and runs
# each for a bounded time, a few at a time, on its corpus in fuzz/corpus/<harness>/ (seeded by
# make_seeds.py on first use).
#
#   fuzz/run.sh SECONDS [harness ...]      e.g. fuzz/run.sh 600 http1 pii
#
# FUZZ_JOBS (default 2) harnesses run at once. A finding stops its harness and leaves the
# input in build/fuzz/findings/<harness>/; the log is build/fuzz/logs/<harness>.log. Exits
# non-zero when any harness found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [harness ...]}
shift
build=build/fuzz
jobs=${FUZZ_JOBS:-2}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_FUZZ=ON \
  -DKORVEL_PACKAGE_DIR="$PWD/$build/pkg" -DPython_EXECUTABLE="$(command -v "${PYTHON:-python3}")" \
  > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target korvel_fuzzers -j "$jobs" -- --no-print-directory

if [ $# -eq 0 ]; then
  set -- $(cd fuzz && ls *_fuzz.cc | sed 's/_fuzz\.cc$//')
fi
need_seeds=0
for name in "$@"; do
  [ -d "fuzz/corpus/${name}_fuzz" ] || need_seeds=1
done
[ $need_seeds -eq 1 ] && "${PYTHON:-python3}" fuzz/make_seeds.py

mkdir -p "$build/logs"
run_one() {
  local name=$1
  mkdir -p "$build/findings/$name"
  # Extra options per harness: the plain-search reference of the PII harness is quadratic,
  # so its inputs are kept shorter.
  local extra=()
  case $name in pii) extra=(-max_len=2048) ;; *) extra=(-max_len=8192) ;; esac
  if "$build/fuzz/${name}_fuzz" "fuzz/corpus/${name}_fuzz" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$name/" "${extra[@]}" \
      > "$build/logs/$name.log" 2>&1; then
    echo "$name: clean, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$') runs in ${seconds}s"
  else
    echo "$name: FINDING (see $build/logs/$name.log and $build/findings/$name/; once fixed, keep the input in fuzz/crashes/${name}_fuzz/)"
    return 1
  fi
}

status=0
pids=()
names=()
for name in "$@"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit $status
