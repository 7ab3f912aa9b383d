#!/usr/bin/env bash
# The Debian package's round trip on this machine: scripts/package.sh on the built tree, the
# package installed with apt as a user would, the installed program started from its desktop entry
# under Xvfb on its offline page, its remote support taking the RustDesk in its resources folder
# over a /usr/bin/rustdesk, then the package purged with nothing of it left behind.
#
# It changes the real system, so only one run at a time on the machine (a lock of its own), apt
# under the machine's apt lock, and the package is removed again on every way out a shell can
# catch. A run killed outright (SIGKILL at a ctest timeout) leaves it installed, and the files it
# placed for the test (listed in /tmp/tavrix-package-test.placed): the next run removes them first.
set -euo pipefail
src=${TAVRIX_SOURCE_DIR:?}
build=${TAVRIX_BINARY_DIR:?}
pkg=tavrix-desktop
fail() { echo "package test: $*" >&2; exit 1; }

exec 9>/tmp/tavrix-package-test.lock
flock -w 900 9 || fail "another package test still holds /tmp/tavrix-package-test.lock"

work=$(mktemp -d /tmp/tavrix-package-XXXXXX)
chmod 755 "$work"  # apt's download user reads the package file from here
export DEBIAN_FRONTEND=noninteractive
apt_get() { flock -w 900 /tmp/apt.lock apt-get -y -qq -o DPkg::Lock::Timeout=600 "$@"; }
# installed, or only its configuration kept: anything but unknown to dpkg
on_machine() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ -n "$status" ] && [ "$status" != not-installed ]
}
purge() { if on_machine; then apt_get purge "$pkg" >/dev/null; fi; }
# The RustDesk stand-ins placed for the remote-support check, removed as soon as it has run: while
# /usr/bin/rustdesk exists, every client on the machine asks it for the RustDesk ID first. Each is
# listed before it is placed.
placed_list=/tmp/tavrix-package-test.placed
place() {
  echo "$2" >>"$placed_list"
  install -m 0755 "$1" "$2"
}
remove_placed() {
  local f
  if [ -f "$placed_list" ]; then
    while read -r f; do rm -f "$f"; done <"$placed_list"
    rm -f "$placed_list"
  fi
}
cleanup() {
  local rc=$?
  remove_placed
  purge || rc=1
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

if [ -s "$placed_list" ]; then
  echo "package test: removing what an earlier run placed: $(tr '\n' ' ' <"$placed_list")" >&2
fi
remove_placed
if on_machine; then
  echo "package test: $pkg is on this machine, left by an earlier run: removing it first" >&2
  purge
fi

# The package from the tree the suite built, with its settings as they are.
(unset TAVRIX_CMAKE_ARGS; TAVRIX_BUILD_DIR=$build TAVRIX_PACKAGE_DIR=$work/out TAVRIX_JOBS=${TAVRIX_JOBS:-2} \
  bash "$src/scripts/package.sh")
debs=("$work"/out/"$pkg"_*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $work/out, found: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(tavrix_desktop VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(basename "$deb")" = "${pkg}_${version}_${arch}.deb" ] || fail "package file name $(basename "$deb")"

# The control fields: the dependencies come from dpkg-shlibdeps (the libraries the executable links).
[ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture field"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6core6 libqt6webenginewidgets6 libqt6webenginecore6 libpulse0; do
  grep -Eq "(^|, )$lib( \(|,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# The contents: the install layout under /usr, owned by root, with package modes; the program
# stripped.
contents=$(dpkg-deb -c "$deb" | awk '{ line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line }')
icon_size=$(python3 -c 'import struct, sys; print("%dx%d" % struct.unpack(">II", open(sys.argv[1], "rb").read(24)[16:24]))' \
  "$src/icons/icon.png")
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
lrwxrwxrwx root/root ./usr/bin/tavrix_desktop -> ../lib/tavrix_desktop/tavrix_desktop
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/tavrix_desktop/
-rwxr-xr-x root/root ./usr/lib/tavrix_desktop/tavrix_desktop
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/com.tavrix.desktop.desktop
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/$icon_size/
drwxr-xr-x root/root ./usr/share/icons/hicolor/$icon_size/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/$icon_size/apps/com.tavrix.desktop.png
drwxr-xr-x root/root ./usr/share/tavrix_desktop/
drwxr-xr-x root/root ./usr/share/tavrix_desktop/rustdesk/"
# Whatever a builder left in resources/rustdesk goes along (nothing in a fresh clone).
builder=$(cd "$src/resources/rustdesk" && find . -mindepth 1 ! -name README.md ! -name .gitignore | sort)
[ -z "$builder" ] || echo "package test: the builder's resources/rustdesk holds: $builder" >&2
if [ -z "$builder" ]; then
  diff <(echo "$expected") <(echo "$contents") || fail "the package's contents differ from the install layout"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/tavrix_desktop/tavrix_desktop >"$work/program"
file "$work/program" | grep -q ', stripped' || fail "the packaged program is not stripped: $(file "$work/program")"

# A fresh Debian 12 can install it: apt resolves it from this machine's package lists as if
# nothing at all were installed (an empty dpkg status). Simulated, so nothing is changed.
: >"$work/empty-status"
apt-get -s -o Dir::State::status="$work/empty-status" install "$deb" >"$work/fresh.log" 2>&1 ||
  fail "not installable on a system with nothing installed: $(tail -5 "$work/fresh.log")"
grep -q "^Inst $pkg " "$work/fresh.log" || fail "apt would not install $pkg on a fresh system: $(tail -5 "$work/fresh.log")"

# What of the package's paths is on the machine before it is installed, to compare after removal.
paths=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||')
present() { while read -r p; do if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi; done <<<"$paths"; }
before=$(present)

apt_get install "$deb" >/dev/null
[ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg")" = installed ] || fail "not installed"
desktop-file-validate /usr/share/applications/com.tavrix.desktop.desktop
grep -qx 'Exec=/usr/bin/tavrix_desktop' /usr/share/applications/com.tavrix.desktop.desktop || fail "Exec line"
[ "$(readlink -f /usr/bin/tavrix_desktop)" = /usr/lib/tavrix_desktop/tavrix_desktop ] ||
  fail "/usr/bin/tavrix_desktop leads to $(readlink -f /usr/bin/tavrix_desktop)"

# A RustDesk as a builder ships it, and a system's own in /usr/bin, which sorts first by path. One
# that is there already stays untouched and serves as well.
fake=${FAKE_RUSTDESK_BIN:?}
bundled=/usr/share/tavrix_desktop/rustdesk/rustdesk-host=support.example.com,key=k$$
system=/usr/bin/rustdesk
place "$fake" "$bundled"
if [ -e "$system" ] || [ -L "$system" ]; then
  echo "package test: $system is on this machine already; it stands for the system's RustDesk" >&2
else
  place "$fake" "$system"
fi

TAVRIX_INSTALLED_ENTRY=/usr/share/applications/com.tavrix.desktop.desktop TAVRIX_INSTALLED_PROGRAM=/usr/lib/tavrix_desktop/tavrix_desktop \
  TAVRIX_INSTALLED_COMMAND=/usr/bin/tavrix_desktop TAVRIX_BUNDLED_RUSTDESK=$bundled \
  python3 "$src/tests/support/e2e_env.py" --no-pulse -- \
  node --test --test-concurrency=1 "$src/tests/e2e/install/package.test.mjs"
remove_placed

apt_get purge "$pkg" >/dev/null
! on_machine || fail "still known to dpkg after the purge"
after=$(present)
diff <(echo "$before") <(echo "$after") || fail "the removal left these behind (lines with >)"
echo "package test: $(basename "$deb") built, installed, started and removed"
