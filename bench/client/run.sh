#!/usr/bin/env bash
# Prints the client's start, round-trip and memory figures. Build first (the client and the test
# tools: bash scripts/prepare-tests.sh), then: bash bench/client/run.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
export TAVRIX_DESKTOP_BIN=$build/src/tavrix_desktop
exec python3 "$root/tests/support/e2e_env.py" --no-pulse -- node "$root/bench/client/client_bench.mjs"
