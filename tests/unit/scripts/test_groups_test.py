#!/usr/bin/env python3
"""The configure step's checks that no group of tests drops out unseen, with the project's own
cmake modules and installer CMakeLists.txt in small projects configured by the real cmake: a test
that needs a missing target fails the configure step unless an option left that target out, an
end-to-end file whose test is left out counts as not run, a file run by another test needs that
test, and the installer plug-in without mingw-w64 fails the configure step of a test build."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

HEAD = f"""
cmake_minimum_required(VERSION 3.25)
project(groups_fixture NONE)
enable_testing()
list(APPEND CMAKE_MODULE_PATH {ROOT}/cmake)
include(Tavrix)
add_custom_target(present)
tavrix_left_out("SOME_OPTION=OFF" chosen_away)
"""

class Configure(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="test-groups-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def configure(self, body, e2e=None):
        """Configures a project of HEAD and body; e2e: (the e2e folder's CMakeLists.txt, its
        file stems). Answers (cmake's exit status, its output, the registered test names)."""
        source = tempfile.mkdtemp(dir=self.scratch)
        if e2e:
            text, stems = e2e
            folder = os.path.join(source, "e2e", "suite")
            os.makedirs(folder)
            with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
                f.write(text)
            for stem in stems:
                open(os.path.join(folder, f"{stem}.test.mjs"), "w").close()
            body += "\nadd_subdirectory(e2e/suite)\ntavrix_e2e_check_all_run(${CMAKE_CURRENT_SOURCE_DIR}/e2e)\n"
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(HEAD + body)
        build = os.path.join(source, "build")
        r = subprocess.run(["cmake", "-S", source, "-B", build], capture_output=True, text=True,
                           timeout=120)
        tests = []
        if r.returncode == 0:
            listing = subprocess.run(["ctest", "-N"], cwd=build, capture_output=True, text=True,
                                     timeout=60).stdout
            tests = [l.split(": ", 1)[1] for l in listing.splitlines() if l.strip().startswith("Test")
                     and ": " in l]
        return r.returncode, r.stdout + r.stderr, tests

    def test_a_test_that_needs_a_missing_target(self):
        group = """
tavrix_test_needs(have group_tests {targets})
if(have)
  add_test(NAME group_tests COMMAND true)
endif()
"""
        # (the targets the group needs, configures, the group is registered, a text cmake says)
        rows = [
            ("present", True, True, None),
            ("present absent", False, False, "group_tests: needs the target absent, which this "
                                             "build does not define"),
            ("present chosen_away", True, False, "group_tests: not built, this build leaves out "
                                                 "chosen_away (SOME_OPTION=OFF)"),
        ]
        for targets, ok, registered, said in rows:
            with self.subTest(targets=targets):
                status, output, tests = self.configure(group.format(targets=targets))
                self.assertEqual(status == 0, ok, output)
                self.assertEqual("group_tests" in tests, registered, output)
                if said:
                    self.assertIn(said, " ".join(output.split()))

    def test_end_to_end_files(self):
        other = "tavrix_e2e_file(other RUN_BY other.script{})\n"
        adds_other = "add_test(NAME other.script COMMAND true)\n"
        # (the folder's settings before its suite, the suite's REQUIRES, more after the suite,
        #  configures, the tests registered, a text cmake says)
        rows = [
            ("", "present", "", True, ["e2e.suite.one"], None),
            ("", "absent", "", False, [], "e2e.suite.one: needs the target absent"),
            ("", "chosen_away", "", True, [],
             "1 end-to-end files are not run in this build: e2e/suite/one.test.mjs"),
            # A file another test runs counts as run only when its folder adds that test.
            (other.format(""), "present", adds_other, True, ["e2e.suite.one", "other.script"], None),
            (other.format(""), "present", "", False, [],
             "e2e/suite/other.test.mjs is run by other.script, which its folder does not add"),
            (other.format(" REQUIRES chosen_away"), "present", "", True, ["e2e.suite.one"],
             "1 end-to-end files are not run in this build: e2e/suite/other.test.mjs"),
        ]
        for before, requires, after, ok, registered, said in rows:
            with self.subTest(before=before, requires=requires, after=after):
                stems = ["one", "other"] if before else ["one"]
                text = f"{before}tavrix_e2e_suite(REQUIRES {requires})\n{after}"
                status, output, tests = self.configure("", e2e=(text, stems))
                self.assertEqual(status == 0, ok, output)
                self.assertEqual(sorted(tests), registered, output)
                if said:
                    self.assertIn(said, " ".join(output.split()))

    def test_the_installer_plugin_without_mingw(self):
        # No search path at all: mingw-w64 is not found, as on a machine without it.
        body = f"""
set(CMAKE_FIND_USE_CMAKE_SYSTEM_PATH OFF)
set(CMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH OFF)
set(TAVRIX_BUILD_TESTS {{tests}})
add_subdirectory({ROOT}/installer_chrome installer_chrome)
"""
        said = "mingw-w64 (i686 and x86_64) not found"
        for tests, ok in (("ON", False), ("OFF", True)):
            with self.subTest(tests=tests):
                status, output, registered = self.configure(body.format(tests=tests))
                self.assertEqual(status == 0, ok, output)
                self.assertIn(said, output)
                self.assertEqual(registered, [])


if __name__ == "__main__":
    unittest.main()
