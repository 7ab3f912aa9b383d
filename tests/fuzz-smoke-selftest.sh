#!/usr/bin/env bash
# The fuzz smoke script's own check: it must see a replay loss. Runs tests/fuzz-smoke.sh on a
# sound target (base64) beside the planted one (fuzz/fuzz_replay_loss.cpp, whose search reaches
# code that its kept inputs, run again in a fresh process, never reach). The run must pass the
# sound target, fail the planted one for exactly that, and end with 1.
# Usage: tests/fuzz-smoke-selftest.sh [build-folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz-smoke-selftest}
out=$(mktemp /tmp/tavrix-fuzz-selftest.XXXXXXXXXX)
trap 'rm -f "$out"' EXIT
fail() {
  echo "fuzz-smoke.sh let a replay loss pass: $*" >&2
  exit 1
}

status=0
TAVRIX_FUZZ_RUNS=20000 TAVRIX_FUZZ_SEED=1 bash "$root/tests/fuzz-smoke.sh" "$build" base64 replay_loss >"$out" 2>&1 || status=$?
cat "$out"
[ "$status" -eq 1 ] || fail "the run ended with $status, not 1"
grep -q '^fuzz_base64 (seed 1): Done 20000 runs ' "$out" || fail "the sound target's run is not reported"
if grep -E '^fuzz_base64(:| ended| failed| found|.s [0-9]+ kept)' "$out"; then
  fail "the sound target failed"
fi
grep -q '^fuzz_replay_loss (seed 1): Done 20000 runs ' "$out" || fail "the planted target did not run its inputs"
grep -qE "^fuzz_replay_loss's [0-9]+ kept inputs, run again, reach cov: [0-9]+, short of the cov: [0-9]+ its search reached:" "$out" ||
  fail "the planted target's kept inputs were not found short of its search"
echo "fuzz-smoke.sh fails a replay loss and passes a sound target"
