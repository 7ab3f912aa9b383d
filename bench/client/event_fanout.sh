#!/usr/bin/env bash
# One event of 1 MiB to 4096 listeners of a page: prints how long until every listener had it,
# the client's worst event-loop answer time meanwhile and its memory growth. Build first (the
# client and the test tools: bash scripts/prepare-tests.sh), then:
#   bash bench/client/event_fanout.sh [build folder]   (LISTENERS=N, BENCH_PAYLOAD_KIB=N)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
export TAVRIX_DESKTOP_BIN=$build/src/tavrix_desktop
exec python3 "$root/tests/support/e2e_env.py" --no-pulse -- node "$root/bench/client/event_fanout.mjs"
