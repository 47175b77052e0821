#!/usr/bin/env bash
# Installs what the tests need, builds korvane and runs every test through CTest.
#   scripts/test.sh                         plain build in build/
#   scripts/test.sh build-asan address,undefined   the same under sanitizers
#   scripts/test.sh build-tsan thread 'unit|threads'  only the tests with these labels
set -euo pipefail
cd "$(dirname "$0")/.."
builddir=${1:-build}
sanitize=${2:-}
labels=${3:-}
bash scripts/deps.sh --test
extra=()
built="korvane, its tests and benchmarks"
if [ -n "$sanitize" ]; then
  built="korvane and its tests under the sanitizers $sanitize"
  # Line tables only: enough for sanitizer reports, much cheaper to compile.
  extra+=(-DKORVANE_SANITIZE="$sanitize" -DKORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
          -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
fi
# Unity batches compile the project in well under half the time. The demo
# configures build/ the same way, so after it only the rest is compiled.
echo "== Building $built in $builddir/"
cmake -S . -B "$builddir" -G Ninja -DCMAKE_UNITY_BUILD=ON "${extra[@]}"
cmake --build "$builddir"
echo "== Running the tests with CTest${labels:+ (labels: $labels)}"
# The e2e cases that could not run here (no network namespace, no nginx ...)
# say why into this file; CTest shows a passing or skipped test's output
# nowhere, so the reasons are listed at the end.
skips=$(cd "$builddir" && pwd)/skipped-cases.txt
: >"$skips"
status=0
KORVANE_SKIP_LOG=$skips ctest --test-dir "$builddir" --output-on-failure -j "$(nproc)" \
  ${labels:+-L "$labels"} || status=$?
if [ -s "$skips" ]; then
  echo "== Cases skipped here, and why"
  sort "$skips"
fi
exit "$status"
