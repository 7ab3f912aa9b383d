#!/usr/bin/env bash
# Short libFuzzer runs of every fuzz target under fuzz/: builds them with clang in a build folder
# of their own and runs each from its seed corpus for a fixed number of inputs, all at once. The
# random seed is fixed too (TAVRIX_FUZZ_SEED, default 1), so that a run on a fast machine or a slow
# one tries much the same inputs and a fault found once is most likely found again. For that the
# fuzzers run without address space randomisation (libFuzzer's comparison tables are keyed by code
# address) and without reloading their corpus folder (done by the clock). Two runs with one seed
# may still part ways on a loaded machine, so what is checked afterwards is what the seed is for:
# every input a search kept, run again in a fresh process, reaches the coverage that search
# reached (within 1 in 100 edges), and none of them fails. Fails when a target finds a fault (the crashing input is kept
# in the build folder), ends before it has tried all its inputs, or its kept inputs do not replay.
# Usage: tests/fuzz-smoke.sh [build-folder [target...]]   (TAVRIX_FUZZ_RUNS sets the inputs of every
# target; by default each target tries as many as take it some 20 to 40 seconds on a loaded
# machine). The targets are all four of the client's unless named; replay_loss is the planted one
# of tests/fuzz-smoke-selftest.sh, which holds this script to what it says.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz-smoke}
mkdir -p "$build" && build=$(cd "$build" && pwd)
seed=${TAVRIX_FUZZ_SEED:-1}
targets=(url base64 payloads signal)
# Inputs per target: the targets differ a hundredfold in speed.
declare -A runs=([url]=5000 [base64]=200000 [payloads]=10000 [signal]=20000 [replay_loss]=20000)
if [ $# -gt 1 ]; then
  targets=("${@:2}")
  for t in "${targets[@]}"; do
    [ -n "${runs[$t]:-}" ] || { echo "no fuzz target '$t' (${!runs[*]})" >&2; exit 2; }
  done
fi
if [ -n "${TAVRIX_FUZZ_RUNS:-}" ]; then
  for t in "${targets[@]}"; do runs[$t]=$TAVRIX_FUZZ_RUNS; done
fi
for n in "$seed" "${runs[@]}"; do
  # libFuzzer takes seed 0 for one drawn from the clock.
  [[ "$n" =~ ^[1-9][0-9]{0,8}$ ]] || { echo "TAVRIX_FUZZ_RUNS and TAVRIX_FUZZ_SEED take a number from 1, not '$n'" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${TAVRIX_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

# Even the place of the stack, which the length of the arguments and the environment moves, can
# show in what the code under test compares: each fuzzer starts from a folder name of one length,
# by a path of one length, with the same small environment, on every machine.
work=$(mktemp -d /tmp/tavrix-fuzz.XXXXXXXXXX)
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do ln -s "$build/fuzz_$t" "$work/fuzz_$t"; done
fuzz() {  # target, run folder, then libFuzzer's own arguments
  local target=$1 folder=$2
  shift 2
  (cd "$work/$folder" && exec env -i PATH=/usr/bin:/bin setarch "$(uname -m)" -R "$work/fuzz_$target" \
    "$work/$folder/$target" -seed="$seed" -reload=0 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/$folder/$target.artifact-" "$@" >"$work/$folder/$target.log" 2>&1)
}
# The coverage (libFuzzer's "cov:", the count of code edges reached) a log's last line of the
# search states.
coverage() {
  grep -E '^#[0-9]+[[:space:]]+DONE' "$1" | tail -1 | grep -oE 'cov: [0-9]+' | grep -oE '[0-9]+' || true
}
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/a/$t"
  cp "$root/fuzz/corpus/$t/"* "$work/a/$t/"
  fuzz "$t" a -runs="$(printf %09d "${runs[$t]}")" &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    done_line=$(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/a/$t.log" | tail -1 || true)
    # What the search reached, to hold against another machine's run.
    reached=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/a/$t.log" | grep -oE 'cov: .* lim: [0-9]+' || true)
    echo "fuzz_$t (seed $seed): $done_line; $reached"
    if [[ "$done_line" != "Done ${runs[$t]} runs "* ]]; then
      status=1
      echo "fuzz_$t ended without trying its ${runs[$t]} inputs:"
      tail -n 20 "$work/a/$t.log"
      continue
    fi
    # The inputs the search kept (the seeds and what it found), each run once in a new process.
    mkdir -p "$work/replay/$t"
    cp "$work/a/$t/"* "$work/replay/$t/"
    kept=$(find "$work/replay/$t" -type f | wc -l)
    if ! fuzz "$t" replay -runs=0; then
      status=1
      echo "fuzz_$t failed on an input its search had kept:"
      tail -n 80 "$work/replay/$t.log"
    else
      searched=$(coverage "$work/a/$t.log") replayed=$(coverage "$work/replay/$t.log")
      # A few edges of the generated protobuf code are taken or not by what earlier inputs left in
      # the process, so the replay may differ from the search by some edges either way; a kept
      # input that no longer reaches what it was kept for costs far more than 1 in 100.
      if [[ -z "$searched" || -z "$replayed" ]] || (( replayed * 100 < searched * 99 )); then
        status=1
        echo "fuzz_$t's $kept kept inputs, run again, reach cov: ${replayed:-none}, short of the cov: ${searched:-none} its search reached:"
        tail -n 20 "$work/replay/$t.log"
      fi
    fi
  else
    status=1
    echo "fuzz_$t found a fault:"
    tail -n 80 "$work/a/$t.log"
    for artifact in "$work/a/$t.artifact-"*; do
      [ -e "$artifact" ] && cp "$artifact" "$build/" && echo "kept $build/$(basename "$artifact")"
    done
  fi
done
exit $status
