#!/usr/bin/env python3
"""scripts/test_desktop and scripts/run_node_tests against stand-in suites:
a listing that fails or names nothing, a suite without tests and a failing
case each fail the run, and the number of cases that ran is printed."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import textwrap
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
TEST_DESKTOP = REPOSITORY / "scripts" / "test_desktop"
RUN_NODE_TESTS = REPOSITORY / "scripts" / "run_node_tests"


def can_make_namespaces():
    return shutil.which("xvfb-run") is not None and subprocess.run(
        ["unshare", "-n", "true"], capture_output=True).returncode == 0


def run(command, env=None):
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    return done.returncode, done.stdout + done.stderr


class TestDesktopWindowListing(unittest.TestCase):
    """The window test program is replaced by a shell script; the launcher
    script's real suite runs as well and passes."""

    def run_with(self, program):
        with tempfile.TemporaryDirectory() as build:
            tests = pathlib.Path(build) / "desktop" / "tests"
            tests.mkdir(parents=True)
            if program is not None:
                path = tests / "desktop_window_tests"
                path.write_text("#!/bin/sh\n" + textwrap.dedent(program))
                path.chmod(0o755)
            env = dict(os.environ, OZRA_BUILD_DIR=build, OZRA_DESKTOP_CORE_IN_CTEST="1")
            return run([str(TEST_DESKTOP)], env)

    def test_listings_that_run_nothing_fail(self):
        cases = [
            ("no program", None, "could not list the window tests"),
            ("listing fails", 'echo "Window." ; echo "  Shows" ; exit 1\n', "could not list the window tests"),
            ("listing empty", "exit 0\n", "no window test case to run"),
            ("only a suite line", 'echo "Window."\n', "no window test case to run"),
        ]
        for what, program, message in cases:
            with self.subTest(what):
                status, output = self.run_with(program)
                self.assertNotEqual(status, 0, output)
                self.assertIn(message, output)
                self.assertIn("0 window test cases ran", output)
                self.assertNotIn("all desktop tests passed", output)

    @unittest.skipUnless(can_make_namespaces(), "needs network namespaces and xvfb-run")
    def test_each_listed_case_runs_and_is_counted(self):
        listing = '''\
            case "$1" in
              --gtest_list_tests) printf 'Window.\\n  Shows\\n  Hides\\nTray.\\n  Opens\\n' ;;
              --gtest_filter=*) echo "ran $1"; [ "$1" != "--gtest_filter={failing}" ] ;;
              *) exit 2 ;;
            esac
            '''
        cases = [
            ("all pass", "None.None", 0, "3 window test cases ran, 0 failed"),
            ("one fails", "Window.Hides", 1, "3 window test cases ran, 1 failed"),
        ]
        for what, failing, want_status, summary in cases:
            with self.subTest(what):
                status, output = self.run_with(listing.format(failing=failing))
                self.assertEqual(status != 0, want_status != 0, output)
                self.assertIn(summary, output)
                for name in ("Window.Shows", "Window.Hides", "Tray.Opens"):
                    self.assertIn("ran --gtest_filter=" + name, output)


class RunNodeTests(unittest.TestCase):
    def test_counts_and_refuses_runs_without_tests(self):
        passing = "const test = require('node:test');\ntest('a', () => {});\ntest('b', () => {});\n"
        failing = "const test = require('node:test');\ntest('a', () => { throw new Error('no'); });\n"
        cases = [
            # (what, files in the suite folder, what to pass, succeeds, count printed)
            ("two tests", {"a.test.js": passing}, ["."], True, 2),
            ("two files", {"a.test.js": passing, "b.test.js": passing}, ["."], True, 4),
            ("empty folder", {}, ["."], False, 0),
            ("a file without tests", {"a.test.js": passing, "b.test.js": "\n"}, ["."], False, None),
            ("a failing test", {"a.test.js": failing}, ["."], False, 1),
            ("a missing file", {}, ["missing.test.js"], False, 0),
        ]
        for what, files, arguments, succeeds, count in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                for name, text in files.items():
                    (pathlib.Path(folder) / name).write_text(text)
                paths = [str(pathlib.Path(folder) / a) for a in arguments]
                status, output = run([str(RUN_NODE_TESTS), "suite"] + paths)
                self.assertEqual(status == 0, succeeds, output)
                if count is not None:
                    self.assertIn("suite: %d tests ran," % count, output)
                if not succeeds:
                    self.assertIn("suite: FAILED", output)


if __name__ == "__main__":
    unittest.main()
