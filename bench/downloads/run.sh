#!/usr/bin/env bash
# Prints the client's peak memory and the time of saving 64, 256 and 512 MiB files from a server
# page through window.desktop.saveDownloadedFile. Build first (bash scripts/test.sh builds the
# client and prepares the test tools), then:
#   bash bench/downloads/run.sh [build folder]      (BENCH_SIZES_MIB="64 256 512" by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
export TAVRIX_DESKTOP_BIN=$build/src/tavrix_desktop
exec python3 "$root/tests/support/e2e_env.py" --no-pulse -- node "$root/bench/downloads/downloads_bench.mjs"
