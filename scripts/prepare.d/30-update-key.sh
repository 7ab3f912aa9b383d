#!/usr/bin/env bash
# The test build's update signing key: a minisign key pair made once per machine. The test build
# carries its public key as the built-in updater key, and the end-to-end tests sign packages with
# the secret key, so the client verifies real signatures made by the real signing tool.
set -euo pipefail
dir=${TAVRIX_E2E_UPDATE_KEY:-/var/lib/tavrix-e2e/update-key}
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
if [ ! -s "$dir/update.pub" ] || [ ! -s "$dir/update.key" ]; then
  echo "prepare: generating the test update signing key in $dir"
  rm -f "$dir/update.pub" "$dir/update.key"
  minisign -G -W -p "$dir/update.pub" -s "$dir/update.key" >/dev/null
fi
chmod 600 "$dir/update.key"
chmod 644 "$dir/update.pub"
