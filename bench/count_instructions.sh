#!/usr/bin/env bash
# Counts the instructions of whole runs under callgrind and prints each against its goal; instruction
# counts stay put on a loaded machine where wall times do not. The rows:
#   cfi, nand  a run that programs a 1 MiB image through the CFI loader, and one through the NAND
#              loader, against a count;
#   process    a 16 MiB quad-SPI and serial flash image as a process, against the engage inside it
#              (the run once the file is read) and `pgmrun --report` of the file;
# and the roads, what a user can grow, doubled from a small start: each step's instructions per unit
# added against the first step's, and its peak memory (see docs/benchmarks.md):
#   chains     N ar5c10 on one chain given one 64 Mbit design; N ar5c10 each with a serial flash
#              loader given one 4 MiB image;
#   children   one CFI flash, and one NAND flash, given N flash blocks;
#   children_as a serial configuration flash on the active-serial port given N flash blocks;
#   device_blocks `pgmrun program-device --child-ops` given a design of N flash blocks;
#   erase_blocks N flash blocks each erased, programmed and verified: on a CFI flash and a NAND flash
#              (`pgmrun program-device --child-ops 0x3`) and on a serial configuration flash;
#   file       one serial flash loader given an image of N KiB;
#   blocks     the SD/MMC card behind an SDM device given N flash blocks;
#   tcl        N sessions started on an SDM device, each sent a command and ended, in one Tcl process;
#   state      N runs of an example on one state folder.
# With --small every row runs at the sizes CI counts (smaller images and designs, fewer doublings);
# the goals are the same. Exits with 1 when a row is outside its goal. Needs valgrind (Debian's
# package, installed here when missing and possible).
# Usage: bench/count_instructions.sh [--small] [build-folder [row ...]]   (default: build, every row)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
small=0
if [ "${1:-}" = --small ]; then
  small=1
  shift
fi
build=$(cd "${1:-$here/build}" && pwd)
shift || true
all_rows=(cfi nand process chains children children_as device_blocks erase_blocks file blocks tcl state)
rows=("$@")
((${#rows[@]})) || rows=("${all_rows[@]}")
for name in "${rows[@]}"; do
  [[ " ${all_rows[*]} " == *" $name "* ]] ||
    { echo "count_instructions: no row $name (rows: ${all_rows[*]})" >&2; exit 2; }
done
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

# A row's sizes, full or --small: size_of ROW FULL SMALL.
size_of() { if ((small)); then echo "$3"; else echo "$2"; fi; }

# A number with its thousands apart: 1469000000 -> 1,469,000,000.
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

# The instructions of a program run in the work folder on the world HARDWARE ("": the default
# world), under callgrind with the options given before `--`; NAME names its files. The run is to
# succeed.
# Usage: count_command NAME HARDWARE [callgrind-option ...] -- program [argument ...]
count_command() {
  local name=$1 hardware=$2 options=() result=0
  shift 2
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  (cd "$work" && env ${hardware:+PGM_SIM_HARDWARE="$hardware"} valgrind --tool=callgrind \
     --callgrind-out-file="$work/$name.out" ${options[@]+"${options[@]}"} "$@" >"$work/$name.log" 2>&1) || result=$?
  ((result == 0)) ||
    { echo "count_instructions: the $name run ended with $result:" >&2; cat "$work/$name.log" >&2; exit 1; }
  sed -n 's/^summary: *//p' "$work/$name.out"
}

# The peak resident memory (KiB) of the same run, run natively.
peak_command() {
  local hardware=$1
  shift
  (cd "$work" && env ${hardware:+PGM_SIM_HARDWARE="$hardware"} "$build/bench/peak_memory" "$@")
}

# The least peak of five native runs of the same command. Where a row allows no growth, one run's
# peak differs from the next by up to 424 KiB (which thread stacks and heap pages a run touches),
# more than the growth allowed; a leak raises every run's peak, so the least of five still shows it.
least_peak_command() {
  local least="" peak i
  for ((i = 0; i < 5; ++i)); do
    peak=$(peak_command "$@")
    if [ -z "$least" ] || ((peak < least)); then least=$peak; fi
  done
  echo "$least"
}

# The instructions of `pgmrun engage NAME.cdf` on the world NAME.hw.
count_run() { count_command "$1" "$1.hw" -- "$build/pgmrun" engage "$1.cdf"; }

# A road's step 0, ROAD_0: the first step's board and file, each device asked for nothing, run as
# far as pgmrun runs it before the devices' work (pgmrun itself refuses a description that asks for
# none): the cable opened, the chain compared with the description, the engine run. The program is
# pgmrun's code with that command more, so that the first step counts what its unit adds.
step_zero=("$build/bench/floor/pgmrun_scan" scan-chain)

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

# ---- Roads ----
# A road's steps: ns (the sizes), counts (their instructions), peaks (their peak memory, KiB).
ns=()
counts=()
peaks=()

# Counts and measures the runs ROAD_N (ROAD_N.hw, ROAD_N.cdf) of each N.
count_road_runs() {
  local road=$1 n
  shift
  ns=("$@")
  counts=()
  peaks=()
  local program
  for n in "$@"; do
    program=("$build/pgmrun" engage)
    ((n > 0)) || program=("${step_zero[@]}")
    counts+=("$(count_command "${road}_$n" "${road}_$n.hw" -- "${program[@]}" "${road}_$n.cdf")")
    peaks+=("$(peak_command "${road}_$n.hw" "${program[@]}" "${road}_$n.cdf" || true)")
  done
}

# Prints a road's table from ns, counts and peaks. Instructions: each step's instructions per unit
# added, (count(N) - count(N before)) / (N - N before), over the first step's; at most GOAL. A
# cheaper start-up moves neither. Memory, where the data grows with N (MEMORY "grows"): each peak
# over the one before times the step's growth in N (1 for linear), from the second step on (the
# first may start from nothing); where it does not ("flat"): each peak over the first. At most 1.25.
# Where nothing may grow at all ("grown KIB"): each peak less that of the first step with N above
# 0 (whose run has warmed what a unit uses), in KiB, at most KIB.
report_road() {
  local label=$1 goal=$2 memory=$3 k grown_limit="" warm=0
  [[ $memory == "grown "* ]] && grown_limit=${memory#grown }
  while ((warm + 1 < ${#ns[@]} && ns[warm] == 0)); do warm=$((warm + 1)); done
  echo
  if [ -n "$grown_limit" ]; then
    echo "$label (goal: per unit added at most $goal times the first step's and the second's; memory: KiB grown over the peak at N=${ns[warm]}, at most $grown_limit)"
  else
    echo "$label (goal: per unit added at most $goal times the first step's and the second's; memory $memory, at most 1.25)"
  fi
  printf "  %8s %16s %15s %6s %6s %9s %7s  %s\n" N instructions "per unit" ratio 2nd peak_MiB memory within
  # The second step is a measure too: where the first unit pays for work the later ones share (the
  # chain's devices programmed together page by page), growth shows against the second alone.
  local first="" second=""
  for ((k = 0; k < ${#ns[@]}; ++k)); do
    local per_unit="" ratio="" against_second="" mem="" within=""
    if ((k > 0)); then
      per_unit=$(((counts[k] - counts[k - 1]) / (ns[k] - ns[k - 1])))
      if [ -z "$first" ]; then
        first=$per_unit
      elif [ -z "$second" ]; then
        second=$per_unit
      else
        against_second=$(awk -v p="$per_unit" -v s="$second" 'BEGIN { printf "%.2f", p / s }')
      fi
      ratio=$(awk -v p="$per_unit" -v f="$first" 'BEGIN { printf "%.2f", p / f }')
      if [ -n "$grown_limit" ]; then
        mem=$((peaks[k] - peaks[warm]))
      elif [ "$memory" = flat ]; then
        mem=$(awk -v p="${peaks[k]}" -v f="${peaks[0]}" 'BEGIN { printf "%.2f", p / f }')
      elif ((ns[k - 1] > 0)); then
        mem=$(awk -v p="${peaks[k]}" -v b="${peaks[k - 1]}" -v n="${ns[k]}" -v m="${ns[k - 1]}" \
          'BEGIN { printf "%.2f", (p / b) / (n / m) }')
      fi
      within=$(awk -v r="$ratio" -v s="${against_second:-0}" -v g="$goal" -v m="${mem:-0}" -v l="${grown_limit:-1.25}" \
        'BEGIN { print (r <= g && s <= g && m <= l) ? 1 : 0 }')
      ((within)) || status=1
      within="within=$within"
    fi
    printf "  %8s %16s %15s %6s %6s %9s %7s  %s\n" "${ns[k]}" "$(grouped "${counts[k]}")" \
      "${per_unit:+$(grouped "$per_unit")}" "$ratio" "$against_second" "$(awk -v p="${peaks[k]}" 'BEGIN { printf "%.1f", p / 1024 }')" \
      "$mem" "$within"
  done
}

# Counts and measures `pgmrun program-device 1 ROAD_N.pof --child-ops MASK` for each N of ns:
# program-device takes no chain description, so each run names the file and its children's masks.
count_program_device_runs() {
  local road=$1 mask=$2 n device_run
  counts=()
  peaks=()
  for n in "${ns[@]}"; do
    device_run=(program-device 1 "${road}_$n.pof" --child-ops "$mask")
    counts+=("$(count_command "${road}_${mask}_$n" "${road}_$n.hw" -- "$build/pgmrun" "${device_run[@]}")")
    peaks+=("$(peak_command "${road}_$n.hw" "$build/pgmrun" "${device_run[@]}" || true)")
  done
}

# A Tcl process that starts a session on the default world's SDM device and ends it, then N times
# starts one, sends it a command and ends it.
write_tcl_session() {
  cat >"$work/session.tcl" <<'EOF'
lassign $argv build sessions
lappend auto_path $build
package require ::pellwin::pgmtcl
::pellwin::pgmtcl::pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 3
::pellwin::pgmtcl::pgmtcl_end_pct
for {set i 0} {$i < $sessions} {incr i} {
    ::pellwin::pgmtcl::pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 3
    ::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x12
    ::pellwin::pgmtcl::pgmtcl_end_pct
}
EOF
}

# run, goal in millions of instructions
declare -A loader_goals=([cfi]=1100 [nand]=1300)
row run instructions goal within
for name in "${rows[@]}"; do
  case $name in
    cfi | nand)
      [ -e "$work/cfi.cdf" ] || "$build/bench/loader_run_files" "$work" loaders 1
      count=$(count_run "$name")
      goal_row "pgmrun engage $name 1 MiB" "$count" "${loader_goals[$name]}000000"
      ;;
    process)
      # An image as a process: at most its engage (the in-process run: the file is read before it)
      # and 1.25 times one read and check of the file (`pgmrun --report`).
      mib=$(size_of process 16 4)
      "$build/bench/loader_run_files" "$work" process "$mib"
      for run in qspi sflash; do
        count=$(count_run "$run")
        in_process=$(count_inside "$run" PGME_PROGRAMMER::engage)
        report=$(count_command "$run.report" "$run.hw" -- "$build/pgmrun" --report "$run.pof")
        row "  engage inside it $run$mib" "$(grouped "$in_process")" "" ""
        row "  pgmrun --report $run$mib" "$(grouped "$report")" "" ""
        goal_row "pgmrun engage $run$mib" "$count" "$((in_process + report * 5 / 4))" \
          "over_engage=$(grouped $((count - in_process)))"
      done
      ;;
    chains)
      # N = 0: one device's board and file, asked for nothing (step 0, above).
      kib=$(size_of chains 8192 2048)
      "$build/bench/loader_run_files" "$work" chain_sram "$kib" 0 1 2 4 8 16 32 64
      count_road_runs chain_sram 0 1 2 4 8 16 32 64
      report_road "chain_sram: N ar5c10 given one $((kib / 128)) Mbit design" 1.10 grows
      kib=$(size_of chains 4096 256)
      sizes=$(size_of chains "0 1 2 4 8 16 32 64" "0 1 2 4 8 16 32")
      "$build/bench/loader_run_files" "$work" chain_sfl "$kib" $sizes
      count_road_runs chain_sfl $sizes
      report_road "chain_sfl: N ar5c10, each with a serial flash loader given one $kib KiB image" 1.15 grows
      # The loader's wait for its flashes, inside the same runs: each device's status read alone.
      for ((k = 0; k < ${#ns[@]}; ++k)); do
        counts[k]=$(count_inside "chain_sfl_${ns[k]}" PGME_SFL_ALGORITHM::wait_ready)
      done
      report_road "chain_sfl's wait_ready (its callees' included), in the same runs" 1.25 grows
      ;;
    children)
      for loader in cfi nand; do
        if [ $loader = cfi ]; then
          sizes=$(size_of children "16 32 64 128 256" "16 32 64 128")
        else
          sizes=$(size_of children "16 32 64 128 256" "8 16 32 64")
        fi
        "$build/bench/loader_run_files" "$work" "children_$loader" 0 $sizes
        count_road_runs "children_$loader" $sizes
        report_road "children_$loader: N flash blocks of 64 bytes on one $loader flash" 1.25 grows
      done
      ;;
    children_as)
      sizes=$(size_of children_as "16 32 64 128 256" "16 32 64 128")
      "$build/bench/loader_run_files" "$work" children_as 0 $sizes
      count_road_runs children_as $sizes
      report_road "children_as: N flash blocks of 64 bytes, one a sector, on one ksc128 in mode AS" 1.25 grows
      ;;
    device_blocks)
      ns=($(size_of device_blocks "1024 2048 4096 8192 16384 32768 65536" "1024 2048 4096 8192"))
      "$build/bench/loader_run_files" "$work" device_blocks 0 "${ns[@]}"
      count_program_device_runs device_blocks 0
      report_road "device_blocks: program-device --child-ops 0 given ar5c10's design of N flash blocks" 1.25 grows
      ;;
    erase_blocks)
      # Every block erased, programmed and verified: through the CFI and the NAND loader, whose files
      # program-device gives their children's masks (a description names at most 256), and on the
      # active-serial port, where the device's operations reach every block. The NAND loader reads
      # the bad-block table again for each block it erases (5 M instructions): CI counts fewer.
      for flash in cfi nand; do
        road=device_blocks
        [ $flash = cfi ] || road=device_blocks_$flash
        if [ $flash = cfi ]; then
          ns=($(size_of erase_blocks "512 1024 2048 4096" "32 64 128 256"))
        else
          ns=($(size_of erase_blocks "512 1024 2048 4096" "4 8 16 32"))
        fi
        "$build/bench/loader_run_files" "$work" "$road" 0 "${ns[@]}"
        count_program_device_runs "$road" 0x3
        report_road "erase_blocks_$flash: program-device --child-ops 0x3 given ar5c10's design of N flash blocks on its $flash flash" 1.25 grows
      done
      ns=($(size_of erase_blocks "512 1024 2048 4096" "16 32 64 128"))
      "$build/bench/loader_run_files" "$work" device_blocks_as 0 "${ns[@]}"
      count_road_runs device_blocks_as "${ns[@]}"
      report_road "erase_blocks_as: N flash blocks of 64 bytes, one every 512 bytes, on one ksc16 in mode AS, ops=0x3" 1.25 grows
      ;;
    file)
      sizes=$(size_of file "256 512 1024 2048 4096 8192 16384" "128 256 512 1024")
      "$build/bench/loader_run_files" "$work" file 0 $sizes
      count_road_runs file $sizes
      report_road "file: one serial flash loader given an image of N KiB" 1.25 grows
      ;;
    blocks)
      sizes=$(size_of blocks "8 16 32 64 128 256" "8 16 32 64")
      "$build/bench/loader_run_files" "$work" blocks 1 $sizes
      count_road_runs blocks $sizes
      report_road "blocks: N flash blocks of 1 KiB on the SD/MMC card behind ts1s40" 1.25 grows
      ;;
    tcl)
      write_tcl_session
      ns=($(size_of tcl "0 500 1000 2000 4000 8000" "0 250 500 1000"))
      counts=()
      peaks=()
      for n in "${ns[@]}"; do
        counts+=("$(count_command "tcl_$n" "" -- tclsh "$work/session.tcl" "$build" "$n")")
        peaks+=("$(least_peak_command "" tclsh "$work/session.tcl" "$build" "$n")")
      done
      report_road "tcl: N sessions on the default world's SDM device, each started, sent a command and ended" 1.25 "grown 256"
      ;;
    state)
      # Runs 1 to N of one example on one state folder: the count of N is theirs together; each peak
      # is run N's own.
      ns=($(size_of state "1 2 4 8 16 32" "1 2 4 8"))
      counts=()
      peaks=()
      # The runs are counted on one folder and measured, natively, on another that sees the same runs.
      mkdir -p "$work/state" "$work/state_measured"
      total=0
      for ((run = 1; run <= ns[${#ns[@]} - 1]; ++run)); do
        total=$((total + $(count_command "state_$run" "" -- "$build/pgmrun" engage \
          "$build/examples/flash_cpld.cdf" --sim-state "$work/state")))
        peak=$(peak_command "" "$build/pgmrun" engage "$build/examples/flash_cpld.cdf" --sim-state "$work/state_measured")
        if [[ " ${ns[*]} " == *" $run "* ]]; then
          counts+=("$total")
          peaks+=("$peak")
        fi
      done
      report_road "state: N runs of flash_cpld.cdf on one state folder" 1.25 flat
      ;;
  esac
done
exit "$status"
