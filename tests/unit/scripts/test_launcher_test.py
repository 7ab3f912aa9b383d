#!/usr/bin/env python3
"""Every registered test starts through tests/support/test-launcher.sh, so that ctest started
directly (not through scripts/run-ctest.py) cannot be made to pass a test that ran nothing:
a small project registered with the project's own cmake functions, configured and built by the
real cmake and run by the real ctest with the variables that empty a run; and this build's own
test list, every command of which must start with the launcher."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
LAUNCHER = os.path.join(ROOT, "tests", "support", "test-launcher.sh")

PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(launcher_fixture CXX)
enable_testing()
list(APPEND CMAKE_MODULE_PATH "%s")
include(Tavrix)
include(TavrixGoogleTest)
tavrix_add_test(node_fails COMMAND ${TAVRIX_NODE} --test ${CMAKE_SOURCE_DIR}/fails.test.mjs)
tavrix_unit_test(cases SOURCES cases.cpp)
tavrix_add_test(environment WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} COMMAND sh -c "env > seen.env")
""" % os.path.join(ROOT, "cmake")

CASES_CPP = """
#include <gtest/gtest.h>
TEST(Cases, Fails) { FAIL() << "ran"; }
"""

NODE_FAILS = """
import { test } from 'node:test';
import assert from 'node:assert/strict';
test('holds', () => { assert.equal(1 + 1, 3); });
"""


class Launcher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="test-launcher-test-")
        cls.source = os.path.join(cls.scratch, "project")
        os.makedirs(cls.source)
        for name, text in {"CMakeLists.txt": PROJECT, "cases.cpp": CASES_CPP,
                           "fails.test.mjs": NODE_FAILS}.items():
            with open(os.path.join(cls.source, name), "w") as f:
                f.write(text)
        cls.flagfile = os.path.join(cls.scratch, "repeat-none.flags")
        with open(cls.flagfile, "w") as f:
            f.write("--gtest_repeat=0\n")
        cls.build = os.path.join(cls.source, "build")
        subprocess.run(["cmake", "-S", cls.source, "-B", cls.build, "-G", "Ninja"], check=True,
                       capture_output=True, timeout=120)
        subprocess.run(["cmake", "--build", cls.build], check=True, capture_output=True, timeout=300)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def ctest(self, selection, environment):
        env = {k: v for k, v in os.environ.items()
               if k != "NODE_OPTIONS" and not k.startswith(("NODE_TEST_", "GTEST_"))}
        r = subprocess.run(["ctest", "--output-on-failure", "-R", selection], cwd=self.build,
                           capture_output=True, text=True, timeout=120, env={**env, **environment})
        return r.returncode, r.stdout + r.stderr

    def test_a_test_that_would_run_nothing_fails_under_plain_ctest(self):
        # (variables that would have the test program run no test and exit 0, selection)
        rows = [
            ({"NODE_OPTIONS": "--test-only"}, "^node_fails$"),
            ({"GTEST_REPEAT": "0"}, "^Cases\\.Fails$"),
            ({"GTEST_FLAGFILE": self.flagfile}, "^Cases\\.Fails$"),
        ]
        for environment, selection in rows:
            with self.subTest(environment=environment):
                status, output = self.ctest(selection, environment)
                self.assertNotEqual(status, 0, output)
                self.assertIn("0% tests passed, 1 tests failed out of 1", output)

    def test_the_launcher_keeps_every_other_variable(self):
        environment = {"NODE_OPTIONS": "--test-only", "NODE_TEST_CONTEXT": "child",
                       "GTEST_FILTER": "-*", "GTEST_OUTPUT": "xml", "NODE_PATH": "/kept",
                       "KEPT_GTEST_FILTER": "kept", "NODE_TESTS": "kept"}
        status, output = self.ctest("^environment$", environment)
        self.assertEqual(status, 0, output)
        with open(os.path.join(self.source, "seen.env")) as f:
            seen = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        for name in ("NODE_OPTIONS", "NODE_TEST_CONTEXT", "GTEST_FILTER", "GTEST_OUTPUT"):
            self.assertNotIn(name, seen)
        for name in ("NODE_PATH", "KEPT_GTEST_FILTER", "NODE_TESTS"):
            self.assertEqual(seen.get(name), environment[name])

    def test_every_test_of_this_build_starts_through_the_launcher(self):
        binary_dir = os.environ.get("TAVRIX_BINARY_DIR")
        self.assertTrue(binary_dir, "TAVRIX_BINARY_DIR names the build whose tests are checked")
        listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=binary_dir, check=True,
                                 capture_output=True, text=True, timeout=120).stdout
        tests = json.loads(listing)["tests"]
        self.assertGreater(len(tests), 100)
        bare = [t["name"] for t in tests if t.get("command", [])[:2] != ["/bin/sh", LAUNCHER]]
        self.assertEqual(bare, [], "these tests start without tests/support/test-launcher.sh")


if __name__ == "__main__":
    unittest.main()
