#!/usr/bin/env python3
"""The build's joining of the page script from its parts (cmake/WebAssets.cmake
run as a script), on small part folders of its own: the embedded script is
the listed parts in the list's order with the release origin put in,
minified, and the same bytes as the served script the build keeps for the
asset test; a list or part that would lose or garble code, or a missing
minifier, stops the build.

    script_join_test.py CMAKE ALPINE_JS ESBUILD"""

import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
WEB_ASSETS = REPOSITORY / "cmake" / "WebAssets.cmake"
CMAKE, ALPINE, ESBUILD = sys.argv[1], sys.argv[2], sys.argv[3]
NODE = shutil.which("node")

PARTS = {
    "first.js": 'const ORIGIN = "@OZRA_RELEASE_ORIGIN@";\nconst order = ["first"];\n',
    "second.js": "// a trailing comment\norder.push(\"second\");\n",
    "third.js": "function third(longArgumentName) {\n  const doubled = longArgumentName * 2;\n  return doubled + 3;\n}\norder.push(\"third\");\n",
}


def run_script(script):
    """What the script leaves behind when a browser-like global scope runs it."""
    probe = script + "\nconsole.log(JSON.stringify({ origin: ORIGIN, order, third: third(2) }));\n"
    return json.loads(subprocess.run([NODE, "-e", probe], capture_output=True, text=True, check=True).stdout)


def join(folder, list_text, parts, esbuild=None):
    """Runs the embedding on `parts` listed by `list_text`: (ok, script, output)."""
    ui = folder / "ui"
    ui.mkdir()
    (ui / "parts.txt").write_text(list_text)
    for name, text in parts.items():
        (ui / name).write_bytes(text.encode())
    page = folder / "node.html"
    page.write_text("<!doctype html>\n")
    out = folder / "embedded.cpp"
    served = folder / "ozra-ui.js"
    run = subprocess.run([CMAKE, "-DPAGE=" + str(page), "-DSCRIPT_PARTS=" + str(ui / "parts.txt"), "-DALPINE=" + ALPINE,
                          "-DESBUILD=" + (esbuild or ESBUILD), "-DRELEASE_ORIGIN=https://release.example",
                          "-DOUTPUT=" + str(out), "-DSCRIPT_OUTPUT=" + str(served), "-P", str(WEB_ASSETS)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return False, None, run.stderr
    match = re.search(r"SCRIPT_BYTES\[\d+ \+ 1\] = \{\n(.*?)0\};", out.read_text(), re.S)
    script = bytes(int(byte, 16) for byte in re.findall(r"0x([0-9a-f]{2}),", match.group(1)))
    if script != served.read_bytes():
        return False, None, "the embedded script differs from the served script the build keeps"
    return True, script.decode(), run.stderr


class ScriptJoin(unittest.TestCase):
    def test_parts_are_joined_in_the_listed_order_and_minified(self):
        cases = [
            ("# comment\nfirst.js\nsecond.js\nthird.js\n", ["first", "second", "third"]),
            ("first.js\n\nthird.js\nsecond.js", ["first", "third", "second"]),
        ]
        for list_text, order in cases:
            with self.subTest(order=order), tempfile.TemporaryDirectory() as temp:
                ok, script, errors = join(pathlib.Path(temp), list_text, PARTS)
                self.assertTrue(ok, errors)
                self.assertEqual(run_script(script), {"origin": "https://release.example", "order": order, "third": 7})
                # Comments, layout and local names are gone; top-level names stay.
                self.assertNotIn("trailing comment", script)
                self.assertNotIn("longArgumentName", script)
                self.assertIn("function third(", script)
                self.assertLess(len(script), len("".join(PARTS.values())) * 3 // 4)

    def test_texts_keep_their_utf8_bytes(self):
        parts = {**PARTS, "second.js": 'order.push("second · …");\n'}
        with tempfile.TemporaryDirectory() as temp:
            ok, script, errors = join(pathlib.Path(temp), "first.js\nsecond.js\nthird.js\n", parts)
            self.assertTrue(ok, errors)
            self.assertIn('"second · …"', script)

    def test_a_list_or_part_that_would_lose_code_stops_the_build(self):
        listed = "first.js\nsecond.js\nthird.js\n"
        cases = [
            ("no line break at a part's end", listed, {**PARTS, "second.js": "// a trailing comment"}, "does not end with a line break"),
            ("empty part", listed, {**PARTS, "third.js": ""}, "does not end with a line break"),
            ("listed part missing", listed + "fourth.js\n", PARTS, "fourth.js is missing"),
            ("part not listed", listed, {**PARTS, "extra.js": "let extra;\n"}, "extra.js is not named in"),
            ("name outside the folder", listed + "../first.js\n", PARTS, "a part is a lower-case .js file name"),
            ("nothing listed", "# only a comment\n", {}, "names no part"),
            ("no origin marker", listed, {**PARTS, "first.js": "const ORIGIN = '';\n"}, "do not name @OZRA_RELEASE_ORIGIN@"),
            ("part that is not JavaScript", listed, {**PARTS, "third.js": "function third( {\n"}, "esbuild could not minify"),
            ("minifier missing", listed, PARTS, "esbuild is missing at", "/nonexistent/esbuild"),
            ("minifier of another version", listed, PARTS, "expected 0.28.2", "/bin/false"),
        ]
        for label, list_text, parts, message, *esbuild in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as temp:
                ok, _, errors = join(pathlib.Path(temp), list_text, parts, *esbuild)
                self.assertFalse(ok, label)
                self.assertIn(message, " ".join(errors.split()), label)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
