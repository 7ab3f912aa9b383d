#!/usr/bin/env bash
# Short libFuzzer runs of every fuzz target under fuzz/: builds them with clang in a build folder
# of their own and runs each from its seed corpus for a fixed number of inputs, all at once. The
# random seed is fixed too (TAVRIX_FUZZ_SEED, default 1), so every run, on a fast machine or a slow
# one, tries the same inputs in the same order and a fault found once is found again. For that the
# fuzzers run without address space randomisation (libFuzzer's comparison tables are keyed by code
# address) and without reloading their corpus folder (done by the clock). A second, shorter run of
# each target checks that it repeats the first one's search step for step. Fails when a target
# finds a fault (the crashing input is kept in the build folder), ends before it has tried all its
# inputs, or does not repeat itself.
# Usage: tests/fuzz-smoke.sh [build-folder]   (TAVRIX_FUZZ_RUNS sets the inputs of every target;
# by default each target tries as many as take it some 20 to 40 seconds on a loaded machine)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz-smoke}
mkdir -p "$build" && build=$(cd "$build" && pwd)
seed=${TAVRIX_FUZZ_SEED:-1}
targets=(url base64 payloads signal)
# Inputs per target: the targets differ a hundredfold in speed.
declare -A runs=([url]=5000 [base64]=200000 [payloads]=10000 [signal]=20000)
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
fuzz() {  # target, run folder (a or b: the two runs differ in its name only), inputs
  mkdir -p "$work/$2/$1"
  cp "$root/fuzz/corpus/$1/"* "$work/$2/$1/"
  (cd "$work/$2" && exec env -i PATH=/usr/bin:/bin setarch "$(uname -m)" -R "$work/fuzz_$1" "$work/$2/$1" -seed="$seed" \
    -runs="$(printf %09d "$3")" -reload=0 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/$2/$1.artifact-" >"$work/$2/$1.log" 2>&1) &
}
# The search as a log records it up to input number $2: what each step found, without timings.
steps() {
  grep -E '^#[0-9]+' "$1" | grep -vE '^#[0-9]+[[:space:]]+(pulse|DONE)' \
    | sed -E 's/ exec\/s: [0-9]+ rss: [0-9]+Mb//' | awk -v last="$2" 'substr($1, 2) + 0 <= last'
}
pids=() again=()
for t in "${targets[@]}"; do
  fuzz "$t" a "${runs[$t]}"
  pids+=($!)
  fuzz "$t" b $(( (runs[$t] + 3) / 4 ))
  again+=($!)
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
    fi
    short=$(( (runs[$t] + 3) / 4 ))
    if ! wait "${again[$i]}" || ! diff <(steps "$work/a/$t.log" "$short") <(steps "$work/b/$t.log" "$short") \
        >"$work/$t.diff"; then
      status=1
      echo "fuzz_$t did not repeat its first $short inputs with the same seed:"
      head -n 20 "$work/$t.diff"
    fi
  else
    status=1
    wait "${again[$i]}" || true
    echo "fuzz_$t found a fault:"
    tail -n 80 "$work/a/$t.log"
    for artifact in "$work/a/$t.artifact-"*; do
      [ -e "$artifact" ] && cp "$artifact" "$build/" && echo "kept $build/$(basename "$artifact")"
    done
  fi
done
exit $status
