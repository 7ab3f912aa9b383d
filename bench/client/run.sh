#!/usr/bin/env bash
# Prints the client's start, memory and round-trip figures side by side with Chromium's app mode.
# Build first (the client and the test tools: bash scripts/prepare-tests.sh), then:
#   bash bench/client/run.sh [build folder]      (BENCH_STARTS=N alternating starts each, default 5)
# Chromium is needed only here: this script installs Debian's package when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q 'install ok installed'; then
  echo "bench: installing Debian's chromium"
  flock /tmp/apt.lock bash -c 'export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends chromium'
fi
export TAVRIX_DESKTOP_BIN=$build/src/tavrix_desktop
export BENCH_OFFLINE_PAGE=$build/src/config/pages/offline.html
exec python3 "$root/tests/support/e2e_env.py" --no-pulse -- node "$root/bench/client/client_bench.mjs"
