#!/usr/bin/env bash
# Counts the instructions of a whole `pgmrun engage` (start-up, reading the file, the run, shut-down)
# that programs a 1 MiB image through the CFI loader and one through the NAND loader, and of chains
# of N alike devices against one of them (see below), under callgrind, and prints each against its
# goal. Instruction counts stay put on a loaded machine where
# wall times do not. Needs valgrind (Debian's package, installed here when missing and possible).
# Usage: bench/count_instructions.sh [build-folder]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
if ! command -v valgrind >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind >/dev/null 2>&1; } || true
fi
command -v valgrind >/dev/null 2>&1 || { echo "count_instructions: valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/loader_run_files" "$work" 1

# A number with its thousands apart: 1469000000 -> 1,469,000,000.
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

# The instructions of `pgmrun engage NAME.cdf` on the world NAME.hw.
count_run() {
  (cd "$work" && PGM_SIM_HARDWARE="$1.hw" valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" \
     "$build/pgmrun" engage "$1.cdf" >"$work/$1.log" 2>&1) ||
    { echo "count_instructions: the $1 run failed:" >&2; cat "$work/$1.log" >&2; exit 1; }
  sed -n 's/^summary: *//p' "$work/$1.out"
}

row() { printf "%-34s %15s %15s  %s\n" "$@"; }

# run, goal in millions of instructions
runs=("cfi 1100" "nand 1300")
row run instructions goal within
for run in "${runs[@]}"; do
  set -- $run
  count=$(count_run "$1")
  row "pgmrun engage $1 1 MiB" "$(grouped "$count")" "$(grouped "$2000000")" "within=$(( count <= $2 * 1000000 ))"
done

# A chain of N devices, each given what one of them is given, against N runs of one: the goal is
# 1.25 times N times the one's instructions. sramN: ar5c10 given one 64 Mbit design; sflN: ar5c10,
# each with a serial flash loader given one 4 MiB image.
chains=("sram 4 16" "sfl 8")
for chain in "${chains[@]}"; do
  set -- $chain
  kind=$1
  shift
  one=$(count_run "${kind}1")
  row "pgmrun engage ${kind}1" "$(grouped "$one")" "" ""
  for devices in "$@"; do
    count=$(count_run "$kind$devices")
    goal=$(( one * devices * 5 / 4 ))
    row "pgmrun engage $kind$devices" "$(grouped "$count")" "$(grouped "$goal")" \
        "within=$(( count <= goal )) ratio=$(awk -v c="$count" -v o="$one" -v n="$devices" 'BEGIN { printf "%.2f", c / (n * o) }')"
  done
done
