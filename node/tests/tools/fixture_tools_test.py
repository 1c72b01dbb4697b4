#!/usr/bin/env python3
"""The fixture tools as a developer calls them: help never becomes an output
path, a named branch of the long fixture stores the chain up to its tip, and
the scale chain continues from a branch or from the main chain.
What was stored is read from chain.sqlite3 with Python's own sqlite3 and
checked against the fixture JSON, not through the tools' code.

usage: fixture_tools_test.py MAKE_FIXTURE_CHAIN STORE_FIXTURE_CHAIN MAKE_SCALE_CHAIN"""

import json
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
LONG_FIXTURE = REPOSITORY / "node" / "tests" / "data" / "testnet_chain_long.json"
MAKE = STORE = SCALE = None


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=600)


class HelpTest(unittest.TestCase):
    # (tool, arguments, exit status, stdout starts with the usage)
    CASES = [
        ("make", ["--help"], 0, True),
        ("make", ["-h"], 0, True),
        ("make", ["--extend", "--help"], 0, True),
        ("make", ["out.json", "-h"], 0, True),
        ("make", ["--bogus"], 1, False),
        ("store", ["--help"], 0, True),
        ("store", ["-h"], 0, True),
        ("store", ["fixture.json", "data", "--help"], 0, True),
        ("store", ["fixture.json"], 2, False),
        ("store", ["fixture.json", "data", "--branch"], 2, False),
        ("scale", ["--help"], 0, True),
        ("scale", ["out.json", "--outputs", "10", "-h"], 0, True),
        ("scale", ["out.json"], 1, False),
        ("scale", ["out.json", "--outputs", "10", "--on", "fixture.json"], 1, False),
        ("scale", ["out.json", "--outputs", "10", "--branch", "stratum_era"], 1, False),
        ("scale", ["--outputs", "10"], 1, False),
    ]

    def test_help_prints_usage_and_writes_nothing(self):
        for tool, args, status, usage in self.CASES:
            with self.subTest(tool=tool, args=args), tempfile.TemporaryDirectory() as cwd:
                program = {"make": MAKE, "store": STORE, "scale": SCALE}[tool]
                done = run([program, *args], cwd)
                self.assertEqual(done.returncode, status, done.stderr)
                name = pathlib.Path(program).name
                if usage:
                    self.assertTrue(done.stdout.startswith("usage: " + name + " "), done.stdout)
                    self.assertEqual(done.stderr, "")
                else:
                    self.assertEqual(done.stdout, "")
                self.assertEqual(list(pathlib.Path(cwd).iterdir()), [], "nothing is written")


class BranchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = json.loads(LONG_FIXTURE.read_text())

    def expected_tip(self, name):
        """The branch's tip hash and height, from the file's own listing."""
        first = self.fixture["main_length"] + self.fixture["side_length"] + self.fixture["invalid_branch_length"]
        for branch in self.fixture["branches"]:
            if branch["name"] == name:
                last = self.fixture["blocks"][first + branch["length"] - 1]
                return branch["tip"], last["header"]["height"]
            first += branch["length"]
        raise AssertionError("no branch " + name)

    def test_named_branch_stores_the_chain_to_its_tip(self):
        # Both lie above the side branch, so the stored chain leaves main at
        # the fork and runs through the side tip.
        for name, height in [("wallet_activity", 120), ("stratum_era", 320)]:
            with self.subTest(branch=name), tempfile.TemporaryDirectory() as home:
                data = pathlib.Path(home) / "data"
                done = run([STORE, LONG_FIXTURE, data, "--branch", name], home)
                self.assertEqual(done.returncode, 0, done.stderr)
                tip, tip_height = self.expected_tip(name)
                self.assertEqual(tip_height, height)
                with sqlite3.connect(data / "chain.sqlite3") as db:
                    stored_height, stored_tip = db.execute(
                        "SELECT height, lower(hex(tip_hash)) FROM consensus_chain_metadata").fetchone()
                    heights = [h for (h,) in db.execute("SELECT height FROM consensus_chain_blocks ORDER BY height")]
                    side_tip_height = self.fixture["fork_height"] + self.fixture["side_length"]
                    (at_side_tip,) = db.execute(
                        "SELECT lower(hex(block_hash)) FROM consensus_chain_blocks WHERE height = ?",
                        (side_tip_height,)).fetchone()
                self.assertEqual((stored_height, stored_tip), (height, tip))
                self.assertEqual(heights, list(range(0, height + 1)))
                self.assertEqual(at_side_tip, self.fixture["side_tip"])
                self.assertIn("tip %d %s" % (height, tip), done.stdout)
        # The unspent outputs at the long fixture's top, as a node over it counts them.
        self.assertIn("unspent outputs 4422, summed over the blocks ", done.stdout)

    def test_refused_branches_store_nothing(self):
        # (branch, message on stderr)
        cases = [
            ("no_such_branch", "store_fixture_chain: the fixture has no branch named no_such_branch (it has: "),
            ("wrong_target", "store_fixture_chain: the chain refuses the blocks of the branch wrong_target"),
        ]
        for name, message in cases:
            with self.subTest(branch=name), tempfile.TemporaryDirectory() as home:
                data = pathlib.Path(home) / "data"
                done = run([STORE, LONG_FIXTURE, data, "--branch", name], home)
                self.assertEqual(done.returncode, 1)
                self.assertTrue(done.stderr.startswith(message), done.stderr)
                self.assertFalse(data.exists())


class ScaleOnTest(unittest.TestCase):
    def test_continues_from_the_named_branch_or_the_main_chain(self):
        # With no output to reach and no ordinary block to mine, the written
        # chain is the one it continues from: a branch through the side
        # branch, or without --branch the main chain, never the blocks of the
        # other branches the file holds.
        fixture = json.loads(LONG_FIXTURE.read_text())
        main = fixture["blocks"][:fixture["main_length"]]
        stratum_era = next(b for b in fixture["branches"] if b["name"] == "stratum_era")
        for branch, length, tip in [(None, fixture["main_length"], fixture["main_tip"]),
                                    ("stratum_era", 320, stratum_era["tip"])]:
            with self.subTest(branch=branch), tempfile.TemporaryDirectory() as home:
                out = pathlib.Path(home) / "chain.json"
                done = run([SCALE, out, "--outputs", "0", "--on", LONG_FIXTURE]
                           + (["--branch", branch] if branch else []), home)
                self.assertEqual(done.returncode, 0, done.stderr)
                written = json.loads(out.read_text())
                self.assertEqual((written["main_length"], written["main_tip"]), (length, tip))
                self.assertEqual(len(written["blocks"]), length)
                self.assertEqual([b["header"]["height"] for b in written["blocks"]], list(range(1, length + 1)))
                if branch is None:
                    self.assertEqual(written["blocks"], main)


if __name__ == "__main__":
    MAKE, STORE, SCALE = (str(pathlib.Path(p).resolve()) for p in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
