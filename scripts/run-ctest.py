#!/usr/bin/env python3
"""Runs the selected tests in two ctest passes from the build folder:

- every test without the label "e2e" once: unit, fuzz and installer tests are deterministic, so a
  failure there is a fault, never luck;
- the end-to-end tests (label "e2e") with one more try for a test that fails, because they drive a
  real web engine, window manager and audio server that can lose a race on a loaded machine.

A test that needed its second try is named at the end, so that a flake shows in CI's output. The
last line has ctest's own form ("N% tests passed, F tests failed out of T"); the exit status is
non-zero when any test failed in the end.

Usage: run-ctest.py [--jobs N] [--timeout S] [ctest arguments (filters such as -L, -R, -E)...]
"""
import json
import re
import subprocess
import sys

START = re.compile(r"^\s*Start\s+(\d+): (.+?)\s*$")
RESULT = re.compile(r"^\s*(?:\d+/\d+\s+)?Test\s+#(\d+): (\S+) \.*\s*(\*\*\*)?(\S.*?)\s+[\d.]+ sec\s*$")
FAILED_ENTRY = re.compile(r"^\s+\d+ - (\S+) \(.*\)\s*$")
SUMMARY = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)\s*$")
PASS_THROUGH = {"-N", "--show-only", "--help", "-h", "--version", "--print-labels"}


def listed(args):
    r = subprocess.run(["ctest", "--show-only=json-v1", *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"ctest could not list the tests: {r.stderr.strip()}")
    tests = []
    for t in json.loads(r.stdout)["tests"]:
        labels = next((p["value"] for p in t.get("properties", []) if p["name"] == "LABELS"), [])
        tests.append((t["name"], labels))
    return tests


def run_pass(what, numbers, common, extra):
    """Runs one ctest pass over the given test numbers, echoing its output; answers
    (status, run count, failed names, names started more than once, final result by name)."""
    print(f"== {what}: {len(numbers)} tests", flush=True)
    selection = "0,0,0," + ",".join(str(n) for n in numbers)
    p = subprocess.Popen(["ctest", *common, *extra, "-I", selection], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace")
    starts, final, total, failed, listed_failed, in_list = {}, {}, None, None, [], False
    for line in p.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        line = line.rstrip("\n")
        if line.startswith("The following tests FAILED:"):
            in_list = True
        elif in_list and (m := FAILED_ENTRY.match(line)):
            listed_failed.append(m.group(1))
        elif m := START.match(line):
            starts[m.group(2)] = starts.get(m.group(2), 0) + 1
        elif m := RESULT.match(line):
            final[m.group(2)] = m.group(4) if m.group(3) else "Passed"
        elif m := SUMMARY.match(line):
            failed, total = int(m.group(1)), int(m.group(2))
    status = p.wait()
    if total is None:
        # ctest ended without its summary (it could not run at all): every test counts as failed.
        total, failed = len(numbers), len(numbers)
        status = status or 1
    # ctest's own list of failures counts; the result lines only fill in when it is missing.
    bad = sorted(set(listed_failed) | {n for n, r in final.items() if r != "Passed"})
    if total != len(numbers):
        # Nothing selected may be left out without a word.
        print(f"ctest ran {total} of the {len(numbers)} tests selected for this pass", flush=True)
        bad.append(f"({len(numbers) - total} selected tests not run)")
        status = status or 1
    if failed and len(bad) < failed:
        bad.append(f"({failed - len(bad)} more, see above)")
    again = sorted(n for n, c in starts.items() if c > 1)
    return status, total, bad, again, final


def main(argv):
    jobs, timeout = "1", "900"
    args = list(argv)
    while args and args[0] in ("--jobs", "--timeout"):
        if args[0] == "--jobs":
            jobs = args[1]
        else:
            timeout = args[1]
        args = args[2:]
    if any(a.split("=")[0] in PASS_THROUGH for a in args):
        return subprocess.run(["ctest", *args]).returncode

    # With the user's filters given again, -I counts positions in the list those filters leave.
    selected = listed(args)
    number = {name: i + 1 for i, (name, _) in enumerate(selected)}
    once = [number[n] for n, labels in selected if "e2e" not in labels]
    twice = [number[n] for n, labels in selected if "e2e" in labels]
    common = ["--output-on-failure", "-j", jobs, "--timeout", timeout, *args]

    status, total, failed, retried = 0, 0, [], []
    for what, numbers, extra in (("tests without the e2e label, each run once", once, []),
                                 ("end-to-end tests, a failing one runs once more", twice,
                                  ["--repeat", "until-pass:2"])):
        if not numbers:
            continue
        s, t, bad, again, final = run_pass(what, numbers, common, extra)
        status = status or s
        total += t
        failed += bad
        retried += [n for n in again if final.get(n) == "Passed"]

    print()
    if retried:
        print(f"Passed only at their second try ({len(retried)}): " + ", ".join(retried))
    else:
        print("No test needed a second try.")
    if failed:
        print("The following tests FAILED:")
        for name in failed:
            print(f"\t{name}")
    if total == 0:
        print("No tests were found.")
        return 0
    passed = total - len(failed)
    percent = round(100 * passed / total)
    if failed and percent == 100:
        percent = 99
    print(f"{percent}% tests passed, {len(failed)} tests failed out of {total}")
    return status if status else (8 if failed else 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
