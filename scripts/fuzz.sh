#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang and runs each one
# for a short, bounded time on its seed corpus, fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh [SECONDS] [BUILD_DIR]     defaults: 20 s each, build-fuzz
#
# The seed corpora are only read: new inputs go to a temporary work
# directory, so a run never writes into the repository. Exits non-zero if any
# target crashes, leaks, times out or runs out of memory; the work directory
# with the failing input (crash-*, leak-*, timeout-*, oom-*) is then kept and
# its path printed. A fixed crash's input belongs in fuzz/corpus/<name>/,
# where every later run replays it first.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
builddir=${2:-build-fuzz}

bash scripts/deps.sh --fuzz

targets=()
for f in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$f" .cpp)")
done

cmake -S . -B "$builddir" -G Ninja -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_COMPILER=clang++-19 -DKORVANE_BUILD_FUZZ=ON \
  -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
# Only the fuzzers and the libraries below them, not the programs.
cmake --build "$builddir" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-fuzz.XXXXXX")
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
summary=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  seeds=fuzz/corpus/$name
  mkdir -p "$work/$name/corpus"
  echo "== $t: ${seconds}s"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
        -artifact_prefix="$work/$name/" "$work/$name/corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  # TMPDIR: scratch files of the fuzzers stay inside the work directory.
  if TMPDIR="$work/$name" "$builddir/fuzz/$t" "${args[@]}" >"$work/$name/log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log")
    summary+=("$(printf '%-24s %12s runs  %s new inputs' "$t" "${execs:-?}" \
      "$(find "$work/$name/corpus" -type f | wc -l)")")
  else
    failed+=("$t")
    summary+=("$(printf '%-24s FAILED' "$t")")
    tail -n 60 "$work/$name/log"
  fi
done

echo
echo "== Fuzzing summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: ${failed[*]} failed; inputs and logs kept in $work" >&2
  exit 1
fi
rm -rf "$work"
