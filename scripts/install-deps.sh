#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and only what is missing.
# Safe to run again: it asks dpkg first and calls apt-get only for absent packages.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  git ca-certificates
  # the Debian package (scripts/package.sh): dpkg-shlibdeps, and file, with which CPack finds the programs
  dpkg-dev file
  # client libraries
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin libqt6svg6 qt6-qpa-plugins qt6-l10n-tools
  libtgowt-dev libboost-dev libssl-dev libprotobuf-dev protobuf-compiler
  libpulse-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libbrotli-dev libidn2-dev
  libx11-dev libxcb1-dev libabsl-dev libopus-dev libicu-dev libglib2.0-dev
  # tests
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3
  xvfb xauth openbox trayer dbus dbus-daemon dbus-x11 pulseaudio pulseaudio-utils sox
  minisign xdotool x11-utils imagemagick xdg-user-dirs iproute2 util-linux procps psmisc
  fonts-dejavu-core libnss3-tools wmctrl openssl curl libglib2.0-bin desktop-file-utils
)

# The installer plug-in is built for Windows and tested under Wine.
installer_packages=(
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 nsis wine wine64 qemu-user-static binfmt-support
)

want_installer=${WITH_INSTALLER:-1}

# Node.js may come from another packaging that already carries npm; only ask Debian when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in "${packages[@]}"; do is_installed "$p" || missing+=("$p"); done
if [ "$want_installer" = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    need_update=1
  fi
  for p in "${installer_packages[@]}" wine32:i386; do is_installed "$p" || missing+=("$p"); done
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif [ "${need_update:-0}" = 1 ]; then
  apt-get update -qq
fi
