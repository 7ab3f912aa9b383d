#!/usr/bin/env python3
"""scripts/run-ctest.py against small ctest projects of its own: a real GoogleTest binary found by
gtest_discover_tests and plain commands, configured with the real cmake and run by the real ctest."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
RUNNER = os.path.join(ROOT, "scripts", "run-ctest.py")
DISABLED = "its DISABLED property is set, by the build or by a DISABLED_ prefix in its GoogleTest source"

CASES_CPP = """
#include <gtest/gtest.h>
TEST(Cases, Passes) { EXPECT_EQ(2, 1 + 1); }
TEST(Cases, SkipsWithReason) { GTEST_SKIP() << "the folder needs root"; }
TEST(Cases, DISABLED_Later) { FAIL(); }
"""

NODE_PASSES_SKIPS_AND_TODOS = """
import { test } from 'node:test';
test('prints', () => {});
test('needs a printer', { skip: 'no printer here' }, () => {});
test('someday', { todo: true }, () => {});
test('nested', async (t) => { await t.test('inner', { skip: true }, () => {}); });
"""

NODE_FAILS = """
import { test } from 'node:test';
import assert from 'node:assert/strict';
test('holds', () => { assert.equal(1 + 1, 3); });
"""

# The project's own GoogleTest module, as the project's build uses it.
MIXED = """
cmake_minimum_required(VERSION 3.25)
project(runner_fixture CXX)
enable_testing()
list(APPEND CMAKE_MODULE_PATH "%s")
include(TavrixGoogleTest)
find_program(NODE node REQUIRED)
add_test(NAME node_skips COMMAND ${NODE} --test ${CMAKE_SOURCE_DIR}/skips.test.mjs)
add_test(NAME node_fails COMMAND ${NODE} --test ${CMAKE_SOURCE_DIR}/fails.test.mjs)
set_tests_properties(node_skips node_fails PROPERTIES LABELS unit)
add_executable(cases cases.cpp)
target_link_libraries(cases PRIVATE GTest::gtest GTest::gtest_main)
gtest_discover_tests(cases PROPERTIES LABELS unit)
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME off COMMAND true)
set_tests_properties(off PROPERTIES DISABLED ON)
add_test(NAME skips COMMAND sh -c "echo the display is gone; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(passes fails off skips PROPERTIES LABELS unit)
# Fails at its first run only: the mark file stays behind.
add_test(NAME flaky COMMAND sh -c "test -e flaky.mark || { touch flaky.mark; exit 1; }")
add_test(NAME broken COMMAND false)
add_test(NAME e2e_passes COMMAND true)
set_tests_properties(flaky broken e2e_passes PROPERTIES LABELS e2e)
""" % os.path.join(ROOT, "cmake")


def groups_project(labels):
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(runner_groups NONE)", "enable_testing()"]
    for label in labels:
        lines += [f"add_test(NAME {label}_test COMMAND true)",
                  f"set_tests_properties({label}_test PROPERTIES LABELS {label})"]
    return "\n".join(lines) + "\n"


def configure(folder, cmakelists, files=None, environment=None):
    os.makedirs(folder)
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
        f.write(cmakelists)
    for name, text in (files or {}).items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    build = os.path.join(folder, "build")
    env = {**os.environ, **(environment or {})}
    subprocess.run(["cmake", "-S", folder, "-B", build, "-G", "Ninja"], check=True,
                   capture_output=True, timeout=120, env=env)
    subprocess.run(["cmake", "--build", build], check=True, capture_output=True, timeout=300, env=env)
    return build


def run(build, *args, environment=None):
    for mark in ("flaky.mark",):
        if os.path.exists(os.path.join(build, mark)):
            os.remove(os.path.join(build, mark))
    r = subprocess.run([sys.executable, RUNNER, "--jobs", "2", "--timeout", "60", *args], cwd=build,
                       capture_output=True, text=True, timeout=300,
                       env={**os.environ, **(environment or {})})
    return r.returncode, r.stdout + r.stderr


def summary(output):
    """The runner's own closing part: everything after the last ctest pass."""
    return output[max(output.rfind("\nNo test needed a second try."),
                      output.rfind("\nPassed only at their second try")):]


def section(output, title):
    """The tab-indented lines under the heading that starts with title."""
    lines, inside = [], False
    for line in summary(output).splitlines():
        if line.startswith(title):
            inside = True
        elif inside and line.startswith("\t"):
            lines.append(line[1:])
        elif inside:
            break
    return lines


class Runner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="run-ctest-test-")
        # Built in an environment that would have the GoogleTest binary list no test at all.
        cls.mixed = configure(os.path.join(cls.scratch, "mixed"), MIXED,
                              {"cases.cpp": CASES_CPP, "skips.test.mjs": NODE_PASSES_SKIPS_AND_TODOS,
                               "fails.test.mjs": NODE_FAILS},
                              {"GTEST_FILTER": "-*", "GTEST_FLAGFILE": os.devnull})
        cls.partial = configure(os.path.join(cls.scratch, "partial"),
                                groups_project(["unit", "fuzz", "e2e", "package"]))
        cls.whole = configure(os.path.join(cls.scratch, "whole"),
                              groups_project(["unit", "fuzz", "e2e", "installer", "package"]))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_an_empty_selection_fails(self):
        for build in (self.mixed, self.whole):
            status, output = run(build, "-R", "nomatch")
            self.assertNotEqual(status, 0, output)
            self.assertIn("No test matches the selection (-R nomatch): nothing was tested.", output)

    def test_each_test_counts_once_and_skips_are_named(self):
        # (selection, closing line, failed, skipped, disabled, exit status is 0)
        rows = [
            ("^(passes|off)$", "50% tests passed, 1 tests failed out of 2",
             [], [], ["off (" + DISABLED + ")"], False),
            ("^off$", "0% tests passed, 1 tests failed out of 1",
             [], [], ["off (" + DISABLED + ")"], False),
            ("^(passes|skips)$", "50% tests passed, 1 tests failed out of 2",
             [], ["skips (SKIP_RETURN_CODE=77; the display is gone)"], [], False),
            ("^Cases\\.", "33% tests passed, 2 tests failed out of 3",
             [], ["Cases.SkipsWithReason (the folder needs root)"],
             ["Cases.Later (" + DISABLED + ")"], False),
            ("^(passes|fails)$", "50% tests passed, 1 tests failed out of 2",
             ["fails (Failed)"], [], [], False),
            # An end-to-end test gets a second try: one that passes then counts once as passed,
            # one that fails twice counts once as failed.
            ("^(flaky|e2e_passes)$", "100% tests passed, 0 tests failed out of 2", [], [], [], True),
            ("^(broken|passes)$", "50% tests passed, 1 tests failed out of 2",
             ["broken (Failed)"], [], [], False),
            ("^(passes|fails|off|skips|flaky|broken)$", "33% tests passed, 4 tests failed out of 6",
             ["fails (Failed)", "broken (Failed)"],
             ["skips (SKIP_RETURN_CODE=77; the display is gone)"],
             ["off (" + DISABLED + ")"], False),
            # node exits 0 after skipping tests or leaving them as todo.
            ("^(passes|node_skips)$", "50% tests passed, 1 tests failed out of 2", [],
             ["node_skips (node skipped 2 and left 1 as todo of 5 tests: needs a printer (skip: no "
              "printer here); someday (todo); inner (skip))"], [], False),
            ("^node_fails$", "0% tests passed, 1 tests failed out of 1", ["node_fails (Failed)"], [], [], False),
        ]
        for selection, closing, failed, skipped, disabled, ok in rows:
            with self.subTest(selection=selection):
                status, output = run(self.mixed, "-R", selection)
                self.assertEqual(output.rstrip().splitlines()[-1], closing, output)
                self.assertEqual(status == 0, ok, output)
                self.assertEqual(sorted(section(output, "The following tests FAILED")),
                                 sorted(failed), output)
                self.assertEqual(section(output, "The following tests were SKIPPED"), skipped, output)
                self.assertEqual(section(output, "The following tests are DISABLED"), disabled, output)

    def test_the_environment_cannot_make_a_test_run_less(self):
        # (variables in the environment of the run, selection, closing line, failed, skipped)
        rows = [
            # Every node test skips unless it is marked "only", and the file exits 0.
            ({"NODE_OPTIONS": "--test-only"}, "^node_fails$", "0% tests passed, 1 tests failed out of 1",
             ["node_fails (Failed)"], []),
            # The binary runs no test and exits 0.
            ({"GTEST_REPEAT": "0"}, "^Cases\\.", "33% tests passed, 2 tests failed out of 3", [],
             ["Cases.SkipsWithReason (the folder needs root)"]),
        ]
        for environment, selection, closing, failed, skipped in rows:
            with self.subTest(environment=environment):
                status, output = run(self.mixed, "-R", selection, environment=environment)
                self.assertNotEqual(status, 0, output)
                self.assertEqual(output.rstrip().splitlines()[-1], closing, output)
                self.assertEqual(section(output, "The following tests FAILED"), failed, output)
                self.assertEqual(section(output, "The following tests were SKIPPED"), skipped, output)

    def test_the_build_environment_cannot_empty_a_binarys_list(self):
        status, output = run(self.mixed, "-R", "^Cases\\.")
        self.assertNotEqual(status, 0, output)
        self.assertEqual(output.rstrip().splitlines()[-1], "33% tests passed, 2 tests failed out of 3", output)

    def test_a_retried_test_is_named(self):
        status, output = run(self.mixed, "-R", "^(flaky|e2e_passes)$")
        self.assertEqual(status, 0, output)
        self.assertIn("Passed only at their second try (1): flaky", summary(output))

    def test_a_group_the_selection_asks_for_must_have_a_test(self):
        missing = ("No test has the label installer, which this selection asks for: the build "
                   "registered none.")
        # (arguments, the run passes on the build without installer tests)
        rows = [
            ([], False),
            (["-L", "unit"], True),
            (["-L", "installer"], False),         # nothing selected at all
            (["-L", "unit|installer"], False),
            (["--label-regex", "unit|inst"], False),
            (["--label-regex=unit"], False),        # no filter to ctest: it runs every test
            (["-LE", "installer"], True),
            (["-LE", "e2e"], False),
            (["-LE", "installer|package"], True),
            (["-L", "unit", "-L", "fuzz"], False),  # ctest takes only tests with both: none
            (["-E", "^unit_test$"], False),
            (["-R", "_test$"], True),               # tests chosen by name: no group is asked for
        ]
        for args, ok in rows:
            with self.subTest(args=args):
                status, output = run(self.partial, *args)
                self.assertEqual(status == 0, ok, output)
                if not ok and "nothing was tested" not in output:
                    self.assertIn(missing, summary(output))
        for args in ([], ["-L", "unit|installer"], ["-LE", "e2e"]):
            with self.subTest(whole=args):
                status, output = run(self.whole, *args)
                self.assertEqual(status, 0, output)
                self.assertNotIn("No test has the label", output)


if __name__ == "__main__":
    unittest.main()
