#!/usr/bin/env bash
# Node modules of the end-to-end tools: the CDP driving library under tests/support/cdp, and a
# writable copy of the LiveKit stand-in (shared/ is read-only) under tests/support/livekit-standin.
# Each `npm ci` runs only when its lock file changed since the last run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

# npm ci only when the lock file (or the installed tree) differs from what the stamp recorded.
npm_ci() {
  local dir=$1 stamp=$1/node_modules/.tavrix-lock.sha256 want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return
  fi
  echo "prepare: npm ci in ${dir#"$root"/}"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
}

npm_ci "$root/tests/support/cdp"

# shared/ sits beside the checkout (the main checkout, CI's clone) or two levels up (a worktree).
shared=${TAVRIX_SHARED_DIR:-}
if [ -z "$shared" ]; then
  for candidate in "$root/../shared" "$root/../../shared"; do
    if [ -d "$candidate/livekit-standin" ]; then shared=$(cd "$candidate" && pwd); break; fi
  done
fi
if [ -z "$shared" ]; then
  echo "prepare: shared/livekit-standin not found beside the checkout (set TAVRIX_SHARED_DIR)" >&2
  exit 1
fi
src=$shared/livekit-standin
dst=$root/tests/support/livekit-standin
# The copy is refreshed whenever the stand-in's own files change; its node_modules stay.
if ! diff -rq --exclude=node_modules "$src" "$dst" >/dev/null 2>&1; then
  echo "prepare: copying the LiveKit stand-in into tests/support/livekit-standin"
  mkdir -p "$dst"
  find "$dst" -mindepth 1 -maxdepth 1 ! -name node_modules -exec rm -rf {} +
  cp -r "$src"/. "$dst"/
  chmod -R u+w "$dst"
fi
npm_ci "$dst"
