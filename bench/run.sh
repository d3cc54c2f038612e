#!/usr/bin/env bash
# Runs every benchmark of a build and prints one table: name, wall and CPU time per run, and the
# figures each reports (throughput, TCK cycles per payload bit, peak memory, ...), then each pgmrun row
# set against its peer's row (OpenOCD, installed by bench/install_peers.sh when missing; for the
# reports of large files, dd reading the same file, or bench/floor/read_and_check reading and checking it).
# Usage: bench/run.sh [build-folder] [extra benchmark arguments]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$here/bench/install_peers.sh"

for bench in "$build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  [ "$name" = bench_smoke ] && continue
  echo "running $name" >&2
  "$bench" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out/$name.json" "$@" >/dev/null
done

python3 - "$out" <<'EOF'
import json, math, os, re, sys

folder = sys.argv[1]
known = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
         "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name",
         "aggregate_unit", "label", "error_occurred", "error_message"}

def significant(value, digits=3):
    """The value to three significant digits, never in exponent form: 1.76, 17.6, 176, 1,760."""
    if value == 0:
        return "0"
    places = digits - 1 - math.floor(math.log10(abs(value)))
    return f"{round(value, places):,.{max(places, 0)}f}"

def figure(key, value):
    if key == "bytes_per_second":
        return f"{significant(value / 1e6)} MB/s"
    if isinstance(value, float) and value >= 1e6:
        return f"{key}={value / 1e6:,.1f}M"
    if isinstance(value, float):
        return f"{key}={value:,.1f}" if value >= 100 else f"{key}={value:.3g}"
    return f"{key}={value}"

# What a row measures where its name does not say it.
notes = {"BM_BitArrayCompare/": "in-cache best case"}

rows = []
for file in sorted(os.listdir(folder)):
    # A benchmark program a filter left without a run writes nothing.
    if os.path.getsize(os.path.join(folder, file)) == 0:
        continue
    with open(os.path.join(folder, file)) as f:
        text = f.read()
    if not text.strip():
        continue  # a benchmark program that a filter left with nothing to run
    report = json.loads(text)
    for b in report.get("benchmarks", []):
        if b.get("error_occurred"):
            rows.append((b["name"], "error", "", b.get("error_message", "")))
            continue
        unit = b.get("time_unit", "ns")
        figures = ", ".join([figure(k, v) for k, v in b.items() if k not in known] +
                            [note for prefix, note in notes.items() if b["name"].startswith(prefix)])
        rows.append((b["name"], f"{b['real_time']:.3f} {unit}", f"{b['cpu_time']:.3f} {unit}", figures))

width = max(len(r[0]) for r in rows) if rows else 10
print(f"{'benchmark':<{width}}  {'wall':>14}  {'cpu':>14}  figures")
for name, wall, cpu, figures in rows:
    print(f"{name:<{width}}  {wall:>14}  {cpu:>14}  {figures}")

# Paired rows: a pgmrun run and its peer's, measured in the same run (only ratios count on a shared
# machine); below 1 pgmrun is faster. A row's name is taken without its run options.
def row_key(name):
    return re.sub(r"/(iterations:\d+|manual_time|real_time)", "", name)

walls = {}
for name, wall, _, _ in rows:
    if wall != "error":
        walls[row_key(name)] = float(wall.split()[0])
pairs = [("BM_PgmrunEngage64Mbit", "BM_OpenocdSvf64Mbit", "a simulated chain against an SVF player on a dummy adapter"),
         ("BM_PgmrunStartUp/help", "BM_OpenocdStartUp/version", ""),
         ("BM_PgmrunStartUp/cables", "BM_OpenocdStartUp/init_shutdown", ""),
         ("BM_PgmrunReport/flash_image_256MB", "BM_DdRead/flash_image_256MB", "the report against dd reading the file"),
         ("BM_PgmrunReportAgainstFloor/pof_256MB", "BM_ReadAndCheck/pof_256MB",
          "the report against reading and checking every byte of the file")]
shown = [pair for pair in pairs if pair[0] in walls and pair[1] in walls and walls[pair[1]] > 0]
if shown:
    print()
    print("paired with the peer (wall time, ours / peer's)")
    for ours, peer, what in shown:
        print(f"  {ours} / {peer}: {walls[ours] / walls[peer]:.3f}" + (f"  ({what})" if what else ""))
EOF
