#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
WITH_INSTALLER=0 bash scripts/install-deps.sh
build=${TAVRIX_BUILD_DIR:-$root/build-run}
cmake -S . -B "$build" -G Ninja -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_INSTALLER_CHROME=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target tavrix_desktop
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: start the client from a desktop session (X11)" >&2
  exit 1
fi
# The web engine's sandbox cannot run for root; the client itself never switches it off.
if [ "$(id -u)" = 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  echo "run.sh: running as root, so the web engine's sandbox is switched off for this run" >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$build/src/tavrix_desktop"
