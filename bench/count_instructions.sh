#!/usr/bin/env bash
# Counts the instructions of a whole `pgmrun engage` (start-up, reading the file, the run, shut-down)
# that programs a 1 MiB image through the CFI loader and one through the NAND loader, under
# callgrind, and prints each against its goal. Instruction counts stay put on a loaded machine where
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

# run, goal in millions of instructions
runs=("cfi 1100" "nand 1300")
printf "%-26s %15s %15s  %s\n" run instructions goal within
for row in "${runs[@]}"; do
  set -- $row
  (cd "$work" && PGM_SIM_HARDWARE="$1.hw" valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" \
     "$build/pgmrun" engage "$1.cdf" >"$work/$1.log" 2>&1) ||
    { echo "count_instructions: the $1 run failed:" >&2; cat "$work/$1.log" >&2; exit 1; }
  count=$(sed -n 's/^summary: *//p' "$work/$1.out")
  within=$(( count <= $2 * 1000000 ? 1 : 0 ))
  printf "%-26s %15s %15s  within=%d\n" "pgmrun engage $1 1 MiB" "$(grouped "$count")" "$(grouped "$2000000")" "$within"
done
