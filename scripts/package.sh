#!/usr/bin/env bash
# Installs what is missing, builds the client and makes its Debian package from the install rules:
# tavrix-desktop_<version>_<arch>.deb in the build folder (or in TAVRIX_PACKAGE_DIR), to be
# installed with `apt install ./tavrix-desktop_<version>_<arch>.deb`.
#
# A RustDesk to ship goes into resources/rustdesk/ before this runs (resources/rustdesk/README.md).
# Release settings go in TAVRIX_CMAKE_ARGS, e.g.
#   TAVRIX_CMAKE_ARGS="-DTAVRIX_UPDATER_PUBKEY=$(base64 -w0 key.pub) -DTAVRIX_DEFAULT_SERVER_URL=https://help.company.ru"
# An existing build folder (TAVRIX_BUILD_DIR) keeps its own settings unless TAVRIX_CMAKE_ARGS is given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
WITH_INSTALLER=0 bash scripts/install-deps.sh
build=${TAVRIX_BUILD_DIR:-$root/build-package}
out=${TAVRIX_PACKAGE_DIR:-$build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_INSTALLER_CHROME=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TAVRIX_CMAKE_ARGS:-}
elif [ -n "${TAVRIX_CMAKE_ARGS:-}" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$build" ${TAVRIX_CMAKE_ARGS}
fi
# Everything CPack's own build step (preinstall) would build, with the job limit of this script.
cmake --build "$build" -j "${TAVRIX_JOBS:-$(nproc)}"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out")
