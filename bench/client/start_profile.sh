#!/usr/bin/env bash
# Prints where the client's start goes, phase by phase, from the process start to the offline
# page's first paint (under strace: the phases' shares, not the real times, which run.sh gives).
#   bash bench/client/start_profile.sh [build folder]   (BENCH_STARTS=N starts, default 3)
# PROFILE_CACHE=folder keeps one cache folder for every start (what a later start finds there);
# PROFILE_TRACES=folder keeps the traces.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
export TAVRIX_DESKTOP_BIN=$build/src/tavrix_desktop
exec python3 "$root/tests/support/e2e_env.py" --no-pulse -- node "$root/bench/client/start_profile.mjs"
