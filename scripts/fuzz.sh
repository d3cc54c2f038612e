#!/usr/bin/env bash
# Builds the fuzz configuration (clang, libFuzzer, ASan and UBSan) in build-fuzz, writes the seed
# corpora from the test builders, and runs each fuzz target in turn for a set time on one core.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET ...]      default 60 seconds, every target
#
# Environment: FUZZ_BUILD (default build-fuzz), FUZZ_RUNS (an execution count that ends a target's
# run before its time), FUZZ_JOBS (build jobs, default 3), FUZZ_MAX_LEN (the largest input for
# every target; without it each target has its own, below). Each target keeps its corpus in
# FUZZ_BUILD/corpus/<target> (new inputs accumulate there between runs) and its findings
# (crash-*, leak-*, timeout-*) in FUZZ_BUILD/findings/<target>. An input running longer than 10 s is
# a finding. The summary lists the executions of
# each target and its findings; the exit status is 1 when any target found something.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-3}

# The largest input of a target: long enough for every structure its reader walks, as a longer
# input only makes each execution slower. 64 KiB holds the headers, section tables and packet
# lists; a programmer object file's seed is 72 KiB; a raw programming data file keeps its boot
# block at 2 MiB (its seeds, small images of each layout, grow towards it).
max_len_of() {
  if [ -n "${FUZZ_MAX_LEN:-}" ]; then echo "$FUZZ_MAX_LEN"; return; fi
  case "$1" in
    rpd_report) echo 4194304 ;;
    pof_report) echo 131072 ;;
    *) echo 65536 ;;
  esac
}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DPGM_BUILD_FUZZ=ON -DPGM_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi
cmake --build "$build" -j "$jobs" --target fuzz_seeds $(printf 'fuzz_%s ' "${targets[@]}")

seeds="$build/seeds"
rm -rf "$seeds"
"$build/tests/fuzz/fuzz_seeds" "$seeds"

status=0
summary=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/findings/$target.log"
  mkdir -p "$corpus" "$findings"
  [ -d "$seeds/$target" ] && cp -n "$seeds/$target"/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz_$target for ${seconds}s"
  run_limit=()
  [ -n "${FUZZ_RUNS:-}" ] && run_limit=(-runs="$FUZZ_RUNS")
  set +e
  "$build/tests/fuzz/fuzz_$target" "$corpus" -max_total_time="$seconds" -max_len="$(max_len_of "$target")" \
      -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" "${run_limit[@]}" \
      >"$log" 2>&1
  result=$?
  set -e
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  found=$(find "$findings" -type f | wc -l)
  summary+=("$(printf '%-16s %12s executions  %s findings' "$target" "${executions:-?}" "$found")")
  if [ "$result" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    tail -40 "$log"
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
