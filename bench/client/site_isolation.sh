#!/usr/bin/env bash
# What site isolation costs in memory: the client's process tree (PSS) on a server page alone, and
# on the same page with frames of other sites, each of which the engine runs in a process of its
# own. Build first (the client and the test tools: bash scripts/prepare-tests.sh), then:
#   bash bench/client/site_isolation.sh [build folder]      (BENCH_SITES=N frames, default 6)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
export TAVRIX_DESKTOP_BIN=$build/src/tavrix_desktop
exec python3 "$root/tests/support/e2e_env.py" --no-pulse -- node "$root/bench/client/site_isolation.mjs"
