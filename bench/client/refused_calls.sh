#!/usr/bin/env bash
# A refused page looping 64 MiB calls, then one-piece (256 KiB) calls: prints per body the calls
# made and the client's worst, p99 and median event-loop answer time, and its memory growth.
# Build first (the client and the test tools: bash scripts/prepare-tests.sh), then:
#   bash bench/client/refused_calls.sh [build folder]      (BENCH_SECONDS=N per body, default 30)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
export TAVRIX_DESKTOP_BIN=$build/src/tavrix_desktop
exec python3 "$root/tests/support/e2e_env.py" --no-pulse -- node "$root/bench/client/refused_calls.mjs"
