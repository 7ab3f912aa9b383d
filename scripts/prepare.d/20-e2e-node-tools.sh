#!/usr/bin/env bash
# Node modules of the end-to-end tools: the CDP driving library under tests/support/cdp and the
# LiveKit test server under tests/support/livekit-server, each pinned by its package-lock.json.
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
npm_ci "$root/tests/support/livekit-server"

# Earlier checkouts kept a generated copy of another LiveKit server here; nothing uses it now.
rm -rf "$root/tests/support/livekit-standin"
