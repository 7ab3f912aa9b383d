#!/usr/bin/env python3
"""Runs the selected tests in two ctest passes from the build folder:

- every test without the label "e2e" once: unit, fuzz and installer tests are deterministic, so a
  failure there is a fault, never luck;
- the end-to-end tests (label "e2e") with one more try for a test that fails, because they drive a
  real web engine, window manager and audio server that can lose a race on a loaded machine.

A test that needed its second try is named at the end, so that a flake shows in CI's output.

Only a test that passed counts as passed: a failed, skipped or disabled test, or one ctest gave no
result for, fails the run. Each selected test counts once; skipped and disabled ones are named on
lines of their own with the reason (a skipped GoogleTest test's GTEST_SKIP message). The run fails
as well when the selection holds no test, and when a label of the project's test groups (unit,
fuzz, e2e, installer, package) that the selection asks for has no test: a group that a build did
not register would otherwise pass unseen. The selection asks for a label unless it names its tests
(-R, -I, --tests-from-file) or its label filters (-L, -LE) leave that label out.

A node test file that exits 0 after skipping tests, or leaving some as todo, counts as skipped
(its TAP output's "# SKIP"/"# TODO" lines and closing counts).
The tests, and ctest's listing, run without the variables that make test programs run fewer
tests than they hold while they still exit 0: NODE_OPTIONS, NODE_TEST_* and GTEST_*.

The last line has ctest's own form ("N% tests passed, F tests failed out of T", F counting every
test that did not pass); the exit status is non-zero when any test did not pass.

Usage: run-ctest.py [--jobs N] [--timeout S] [ctest arguments (filters such as -L, -R, -E)...]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

START = re.compile(r"^\s*Start\s+(\d+): (.+?)\s*$")
RESULT = re.compile(r"^\s*(?:\d+/\d+\s+)?Test\s+#(\d+): (.+?) \.*\s*(\*\*\*)?(\S.*?)\s+[\d.]+ sec\s*$")
PASS_THROUGH = {"-N", "--show-only", "--help", "-h", "--version", "--print-labels"}
GROUPS = ("unit", "fuzz", "e2e", "installer", "package")
# Options that choose tests by name or number: the selection then asks for those tests, not for
# whole groups.
BY_NAME = {"-R", "--tests-regex", "-I", "--tests-information", "--tests-from-file"}
LABEL_TAKE = {"-L", "--label-regex"}
LABEL_DROP = {"-LE", "--label-exclude"}
# GoogleTest prints "<file>:<line>: Skipped", then the GTEST_SKIP message, then "[  SKIPPED ]".
GTEST_SKIP = re.compile(r"^[^\n]*: Skipped\n(.*?)\n?\[  SKIPPED \]", re.S | re.M)
# node --test writes TAP when its output is no terminal: a closing count per line at the left
# margin, and "ok N - name # SKIP reason" (or "# TODO") for each such test, nested ones indented.
NODE_COUNT = re.compile(r"^# (tests|skipped|todo) (\d+)$", re.M)
NODE_NOT_RUN = re.compile(r"^[ \t]*(?:not )?ok \d+ - (.*?) # (SKIP|TODO)\b[ \t]*(.*)$", re.M)
# A passed test's output is kept whole up to this size (ctest keeps 1 KiB by default), so that the
# closing counts at its end are there to be read; beyond it ctest drops the middle.
PASSED_OUTPUT_SIZE = str(16 * 1024 * 1024)


def test_environment(environment):
    """The environment without what makes a test program run less than it holds: NODE_OPTIONS
    (--test-only, --test-name-pattern, a reporter), node's NODE_TEST_* and GoogleTest's GTEST_*
    (GTEST_FILTER, GTEST_REPEAT=0, a flag file ...)."""
    return {k: v for k, v in environment.items()
            if k != "NODE_OPTIONS" and not k.startswith(("NODE_TEST_", "GTEST_"))}


ENVIRONMENT = test_environment(os.environ)


def node_not_run(output):
    """Why a node test file that exited 0 did not run all its tests, or None when it did (or the
    output is no node test run's)."""
    counts = {}
    for what, n in NODE_COUNT.findall(output):
        counts[what] = int(n)  # the last count of each kind is the file's closing one
    if "tests" not in counts:
        return None
    skipped, todo = counts.get("skipped", 0), counts.get("todo", 0)
    if not skipped and not todo:
        return None
    names = [f"{name} ({kind.lower()}{': ' + why if why else ''})" for name, kind, why in NODE_NOT_RUN.findall(output)]
    return f"node skipped {skipped} and left {todo} as todo of {counts['tests']} tests" + \
        (": " + "; ".join(names) if names else "")


def option_values(args, names):
    """The values given to the named options ("-L x"; ctest reads no "--label-regex=x")."""
    return [args[i + 1] for i, a in enumerate(args[:-1]) if a in names]


def asked_groups(args):
    """The project's test groups this selection asks for (see the module's text)."""
    if any(a in BY_NAME for a in args):
        return []
    take, drop = option_values(args, LABEL_TAKE), option_values(args, LABEL_DROP)

    def matches(pattern, label):
        try:
            return re.search(pattern, label) is not None
        except re.error:
            return True  # a pattern Python cannot read: ask for the group rather than miss it

    # ctest: a test is taken when each -L matches one of its labels, dropped when each -LE does.
    return [g for g in GROUPS if all(matches(p, g) for p in take)
            and not (drop and all(matches(p, g) for p in drop))]


def listed(args):
    r = subprocess.run(["ctest", "--show-only=json-v1", *args], capture_output=True, text=True,
                       env=ENVIRONMENT)
    if r.returncode != 0:
        sys.exit(f"ctest could not list the tests: {r.stderr.strip()}")
    tests = []
    for t in json.loads(r.stdout)["tests"]:
        labels = next((p["value"] for p in t.get("properties", []) if p["name"] == "LABELS"), [])
        tests.append((t["name"], labels))
    return tests


def skip_reason(case, output):
    m = GTEST_SKIP.search(output)
    if m:
        return " ".join(m.group(1).split()) or "GTEST_SKIP with no message"
    skipped = case.find("skipped")
    why = skipped.get("message", "") if skipped is not None else ""
    last = next((line.strip() for line in reversed(output.splitlines()) if line.strip()), "")
    return "; ".join(t for t in (why, last) if t) or "no reason given"


def outcomes(junit, words):
    """The outcome of each test in ctest's JUnit file, by name: (kind, reason), kind one of
    "passed", "failed", "skipped", "disabled". words: ctest's result words from its output."""
    try:
        root = ElementTree.parse(junit).getroot()
    except (OSError, ElementTree.ParseError):
        return {}
    result = {}
    for case in root.iter("testcase"):
        name, status = case.get("name"), case.get("status")
        output = case.findtext("system-out") or ""
        skipped = case.find("skipped")
        why = skipped.get("message", "") if skipped is not None else ""
        if status == "run":
            not_run = node_not_run(output)
            result[name] = ("skipped", not_run) if not_run else ("passed", "")
        elif status == "disabled":
            # gtest_discover_tests sets the property for a DISABLED_ prefix and drops the prefix.
            result[name] = ("disabled", "its DISABLED property is set, by the build or by a "
                                        "DISABLED_ prefix in its GoogleTest source")
        elif status == "notrun" and why.startswith("SKIP_"):
            result[name] = ("skipped", skip_reason(case, output))
        else:
            word = words.get(name, "Failed")
            result[name] = ("failed", f"{word}: {why}" if why and why not in word else word)
    return result


def run_pass(what, selected, common, extra):
    """Runs one ctest pass over the given (number, name) pairs, echoing its output; answers
    (ctest's status, outcome by name, names started more than once)."""
    print(f"== {what}: {len(selected)} tests", flush=True)
    selection = "0,0,0," + ",".join(str(n) for n, _ in selected)
    with tempfile.TemporaryDirectory(prefix="run-ctest-") as scratch:
        junit = os.path.join(scratch, "results.xml")
        p = subprocess.Popen(["ctest", *common, *extra, "--output-junit", junit, "-I", selection,
                              "--test-output-size-passed", PASSED_OUTPUT_SIZE,
                              "--test-output-truncation", "middle"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             errors="replace", env=ENVIRONMENT)
        starts, words = {}, {}
        for line in p.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            line = line.rstrip("\n")
            if m := START.match(line):
                starts[m.group(2)] = starts.get(m.group(2), 0) + 1
            elif m := RESULT.match(line):
                words[m.group(2)] = m.group(4) if m.group(3) else "Passed"
        status = p.wait()
        found = outcomes(junit, words)
    # Nothing selected may be left out without a word.
    result = {name: found.get(name, ("failed", "ctest gave no result")) for _, name in selected}
    again = sorted(n for n, c in starts.items() if c > 1)
    return status, result, again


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
        return subprocess.run(["ctest", *args], env=ENVIRONMENT).returncode

    # With the user's filters given again, -I counts positions in the list those filters leave.
    selected = listed(args)
    if not selected:
        print("No test matches the selection" + (f" ({' '.join(args)})" if args else "") +
              ": nothing was tested.")
        return 8
    empty = [g for g in asked_groups(args) if not any(g in labels for _, labels in selected)]
    for group in empty:
        print(f"No test has the label {group}: this run fails at its end.", flush=True)
    once = [(i + 1, n) for i, (n, labels) in enumerate(selected) if "e2e" not in labels]
    twice = [(i + 1, n) for i, (n, labels) in enumerate(selected) if "e2e" in labels]
    common = ["--output-on-failure", "-j", jobs, "--timeout", timeout, *args]

    status, result, retried = 0, {}, []
    for what, numbers, extra in (("tests without the e2e label, each run once", once, []),
                                 ("end-to-end tests, a failing one runs once more", twice,
                                  ["--repeat", "until-pass:2"])):
        if not numbers:
            continue
        s, r, again = run_pass(what, numbers, common, extra)
        status = status or s
        result.update(r)
        retried += [n for n in again if r.get(n, ("",))[0] == "passed"]

    def named(kind):
        return [(n, why) for n, (k, why) in result.items() if k == kind]

    failed, skipped, disabled = named("failed"), named("skipped"), named("disabled")
    print()
    if retried:
        print(f"Passed only at their second try ({len(retried)}): " + ", ".join(retried))
    else:
        print("No test needed a second try.")
    for title, entries in (("The following tests FAILED:", failed),
                           ("The following tests were SKIPPED, which fails the run:", skipped),
                           ("The following tests are DISABLED, which fails the run:", disabled)):
        if entries:
            print(title)
            for name, why in entries:
                print(f"\t{name} ({why})")
    for group in empty:
        print(f"No test has the label {group}, which this selection asks for: the build "
              f"registered none. Leave the group out with -LE {group} where that is meant.")
    total = len(result)
    passed = total - len(failed) - len(skipped) - len(disabled)
    percent = round(100 * passed / total)
    if passed < total and percent == 100:
        percent = 99
    print(f"{percent}% tests passed, {total - passed} tests failed out of {total}")
    if passed < total or empty:
        return status or 8
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
