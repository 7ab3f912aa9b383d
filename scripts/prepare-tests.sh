#!/usr/bin/env bash
# One-time preparation the test suite needs beyond packages (npm modules of the test tools,
# generated test keys and certificates). Idempotent; each step checks before it works.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
for step in scripts/prepare.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
