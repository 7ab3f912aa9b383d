#!/usr/bin/env bash
# Short libFuzzer runs of every fuzz target under fuzz/: builds them with clang in a build folder
# of their own and runs each from its seed corpus for a few seconds, all at once. The random seed
# is fixed (TAVRIX_FUZZ_SEED, default 1), so every run tries the same inputs in the same order and
# a fault found once is found again. Fails when a target finds a fault; the crashing input is kept
# in the build folder.
# Usage: tests/fuzz-smoke.sh [build-folder]   (TAVRIX_FUZZ_SECONDS sets the run length, default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz-smoke}
seconds=${TAVRIX_FUZZ_SECONDS:-20}
seed=${TAVRIX_FUZZ_SEED:-1}
targets=(url base64 payloads signal)

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${TAVRIX_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/"
  (cd "$work" && exec "$build/fuzz_$t" "$work/$t" -seed="$seed" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$work/$t-" >"$work/$t.log" 2>&1) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t (seed $seed): $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$t.log" | tail -1)"
  else
    status=1
    echo "fuzz_$t found a fault:"
    tail -n 80 "$work/$t.log"
    for artifact in "$work/$t-"*; do
      [ -e "$artifact" ] && cp "$artifact" "$build/" && echo "kept $build/$(basename "$artifact")"
    done
  fi
done
exit $status
