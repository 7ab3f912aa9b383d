#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
WITH_INSTALLER=0 bash scripts/install-deps.sh
build=${TAVRIX_BUILD_DIR:-$root/build-run}
cmake -S . -B "$build" -G Ninja -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_INSTALLER_CHROME=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target tavrix_desktop
exec "$build/src/tavrix_desktop"
