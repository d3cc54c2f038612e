#!/usr/bin/env bash
# Runs every benchmark of a build and prints one table: name, wall and CPU time per run, and the
# figures each reports (throughput, TCK cycles per payload bit, peak memory, ...), then each pgmrun row
# set against its peer's row (OpenOCD, installed by bench/install_peers.sh when missing).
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
import json, os, sys

folder = sys.argv[1]
known = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
         "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name",
         "aggregate_unit", "label", "error_occurred", "error_message"}

def figure(key, value):
    if key == "bytes_per_second":
        return f"{value / 1e6:,.0f} MB/s"
    if isinstance(value, float) and value >= 1e6:
        return f"{key}={value / 1e6:,.1f}M"
    if isinstance(value, float):
        return f"{key}={value:,.1f}" if value >= 100 else f"{key}={value:.3g}"
    return f"{key}={value}"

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
        figures = ", ".join(figure(k, v) for k, v in b.items() if k not in known)
        rows.append((b["name"], f"{b['real_time']:.3f} {unit}", f"{b['cpu_time']:.3f} {unit}", figures))

width = max(len(r[0]) for r in rows) if rows else 10
print(f"{'benchmark':<{width}}  {'wall':>14}  {'cpu':>14}  figures")
for name, wall, cpu, figures in rows:
    print(f"{name:<{width}}  {wall:>14}  {cpu:>14}  {figures}")

# Paired rows: a pgmrun run and its peer's, measured in the same run (only ratios count on a shared
# machine); below 1 pgmrun is faster.
walls = {}
for name, wall, _, _ in rows:
    if wall != "error":
        walls[name.split("/manual_time")[0]] = float(wall.split()[0])
pairs = [("BM_PgmrunEngage64Mbit", "BM_OpenocdSvf64Mbit"),
         ("BM_PgmrunStartUp/help", "BM_OpenocdStartUp/version"),
         ("BM_PgmrunStartUp/cables", "BM_OpenocdStartUp/init_shutdown")]
shown = [(ours, peer) for ours, peer in pairs if ours in walls and peer in walls and walls[peer] > 0]
if shown:
    print()
    print("paired with the peer (wall time, ours / peer's)")
    for ours, peer in shown:
        print(f"  {ours} / {peer}: {walls[ours] / walls[peer]:.3f}")
EOF
