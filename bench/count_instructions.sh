#!/usr/bin/env bash
# Counts the instructions of whole `pgmrun engage` runs under callgrind and prints each against its
# goal; instruction counts stay put on a loaded machine where wall times do not. The rows:
#   cfi, nand  a run that programs a 1 MiB image through the CFI loader, and one through the NAND loader;
#   process    the 16 MiB quad-SPI and serial flash images as a process, against the engage inside it
#              (the run once the file is read) and `pgmrun --report` of the file;
#   chains     chains of N alike devices against one of them (see below);
#   children   one CFI flash, and one NAND flash, given 256 flash blocks against 64 of them.
# Exits with 1 when a row is outside its goal (CI counts cfi and nand). Needs valgrind (Debian's
# package, installed here when missing and possible).
# Usage: bench/count_instructions.sh [build-folder [row ...]]   (default: build, every row)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
rows=("$@")
((${#rows[@]})) || rows=(cfi nand process chains children)
if ! command -v valgrind >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo -n"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends valgrind >/dev/null 2>&1 ||
    { $sudo_cmd apt-get update >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends valgrind >/dev/null 2>&1; } || true
fi
command -v valgrind >/dev/null 2>&1 || { echo "count_instructions: valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/loader_run_files" "$work" 1

# A number with its thousands apart: 1469000000 -> 1,469,000,000.
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

# The instructions of a program run in the work folder on the world HARDWARE, under callgrind with
# the options given before `--`; NAME names its files.
# Usage: count_command NAME HARDWARE [callgrind-option ...] -- program [argument ...]
count_command() {
  local name=$1 hardware=$2 options=()
  shift 2
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  (cd "$work" && PGM_SIM_HARDWARE="$hardware" valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" \
     ${options[@]+"${options[@]}"} "$@" >"$work/$name.log" 2>&1) ||
    { echo "count_instructions: the $name run failed:" >&2; cat "$work/$name.log" >&2; exit 1; }
  sed -n 's/^summary: *//p' "$work/$name.out"
}

# The instructions of `pgmrun engage NAME.cdf` on the world NAME.hw.
count_run() { count_command "$1" "$1.hw" -- "$build/pgmrun" engage "$1.cdf"; }

# The instructions of a function in the count of NAME, its callees' included. The function's own
# source file has its entry; the few instructions inlined into it from headers, entries of their
# own, are left out (and a file can be listed by two names, so entries are not summed).
count_inside() {
  callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$work/$1.out" |
    awk -v f=":$2(" 'index($0, f) && $3 != "=>" { gsub(",", "", $1); if ($1 + 0 > most) most = $1 + 0 }
                     END { printf "%.0f\n", most }'
}

row() { printf "%-34s %15s %15s  %s\n" "$@"; }

status=0
# Prints a row against its goal; a row outside it fails the script.
goal_row() {
  local label=$1 count=$2 goal=$3 extra=${4:-}
  ((count <= goal)) || status=1
  row "$label" "$(grouped "$count")" "$(grouped "$goal")" "within=$((count <= goal))${extra:+ $extra}"
}

row run instructions goal within
# run, goal in millions of instructions
declare -A loader_goals=([cfi]=1100 [nand]=1300)
for name in "${rows[@]}"; do
  case $name in
    cfi | nand)
      count=$(count_run "$name")
      goal_row "pgmrun engage $name 1 MiB" "$count" "${loader_goals[$name]}000000"
      ;;
    process)
      # A 16 MiB image as a process: at most its engage (the in-process run: the file is read
      # before it) and 1.25 times one read and check of the file (`pgmrun --report`).
      for run in qspi16 sflash16; do
        count=$(count_run "$run")
        in_process=$(count_inside "$run" PGME_PROGRAMMER::engage)
        report=$(count_command "$run.report" "$run.hw" -- "$build/pgmrun" --report "$run.pof")
        row "  engage inside it $run" "$(grouped "$in_process")" "" ""
        row "  pgmrun --report $run" "$(grouped "$report")" "" ""
        goal_row "pgmrun engage $run" "$count" "$((in_process + report * 5 / 4))" \
          "over_engage=$(grouped $((count - in_process)))"
      done
      ;;
    chains)
      # A chain of N devices, each given what one of them is given, against N runs of one: the goal
      # is 1.25 times N times the one's instructions. sramN: ar5c10 given one 64 Mbit design; sflN:
      # ar5c10, each with a serial flash loader given one 4 MiB image.
      for chain in "sram 4 16" "sfl 8"; do
        set -- $chain
        kind=$1
        shift
        one=$(count_run "${kind}1")
        row "pgmrun engage ${kind}1" "$(grouped "$one")" "" ""
        for devices in "$@"; do
          count=$(count_run "$kind$devices")
          goal_row "pgmrun engage $kind$devices" "$count" "$((one * devices * 5 / 4))" \
            "ratio=$(awk -v c="$count" -v o="$one" -v n="$devices" 'BEGIN { printf "%.2f", c / (n * o) }')"
        done
      done
      ;;
    children)
      # A loader's flash given N flash blocks of 64 bytes, each programmed and verified: the goal
      # is 1.25 times four times the instructions of 64 blocks for 256 (what a block costs must not
      # grow with their number).
      for loader in cfi nand; do
        few=$(count_command "${loader}_children64" "$loader.hw" -- "$build/pgmrun" engage "${loader}_children64.cdf")
        row "pgmrun engage ${loader}_children64" "$(grouped "$few")" "" ""
        count=$(count_command "${loader}_children256" "$loader.hw" -- "$build/pgmrun" engage "${loader}_children256.cdf")
        goal_row "pgmrun engage ${loader}_children256" "$count" "$((few * 4 * 5 / 4))" \
          "ratio=$(awk -v c="$count" -v f="$few" 'BEGIN { printf "%.2f", c / (4 * f) }')"
      done
      ;;
    *) echo "count_instructions: no row $name (rows: cfi nand process chains children)" >&2; exit 2 ;;
  esac
done
exit "$status"
