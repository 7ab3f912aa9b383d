#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Exits non-zero when anything fails. Extra arguments go to ctest (e.g. -L unit, -R Url).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/prepare-tests.sh

build=${TAVRIX_BUILD_DIR:-$root/build}
jobs=${TAVRIX_JOBS:-$(nproc)}
# The test build trusts the test update key (see scripts/prepare.d/30-update-key.sh); the
# shipped build takes its key from TAVRIX_UPDATER_PUBKEY at release time.
update_pub=${TAVRIX_E2E_UPDATE_KEY:-/var/lib/tavrix-e2e/update-key}/update.pub
cmake -S . -B "$build" -G Ninja -DTAVRIX_BUILD_TESTS=ON \
  -DTAVRIX_UPDATER_PUBKEY="$(base64 -w0 "$update_pub")" ${TAVRIX_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"

cd "$build"
# Tests without the e2e label run once; an end-to-end test that fails gets one more try (they drive
# a real web engine, window manager and audio server that can lose a race on a loaded machine), and
# the ones that needed it are named at the end. A real fault fails twice.
python3 "$root/scripts/run-ctest.py" --jobs "$jobs" --timeout 900 "$@"
