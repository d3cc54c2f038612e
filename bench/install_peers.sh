#!/usr/bin/env bash
# Installs the peer tool that bench_pgmrun pairs its rows with, from Debian's packages, when it is
# missing: OpenOCD, whose dummy adapter plays the engine's SVF of the 64 Mbit configuration and whose
# start-up is set against pgmrun's. Needs root and apt-get; without them the paired rows are skipped.
set -uo pipefail
command -v openocd >/dev/null 2>&1 && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends openocd >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends openocd >/dev/null 2>&1; }
fi
command -v openocd >/dev/null 2>&1 || echo "openocd is not installed: the rows paired with it are skipped" >&2
exit 0
