#!/usr/bin/env python3
"""The build's joining of the page script from its parts (cmake/WebAssets.cmake
run as a script), on small part folders of its own: the embedded script is
the listed parts in the list's order with the release origin put in, and a
list or part that would lose or garble code stops the build.

    script_join_test.py CMAKE ALPINE_JS"""

import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
WEB_ASSETS = REPOSITORY / "cmake" / "WebAssets.cmake"
CMAKE, ALPINE = sys.argv[1], sys.argv[2]

PARTS = {
    "first.js": 'const ORIGIN = "@OZRA_RELEASE_ORIGIN@";\n',
    "second.js": "// a trailing comment\n",
    "third.js": "function third() { return 3; }\n",
}


def join(folder, list_text, parts):
    """Runs the embedding on `parts` listed by `list_text`: (ok, script, output)."""
    ui = folder / "ui"
    ui.mkdir()
    (ui / "parts.txt").write_text(list_text)
    for name, text in parts.items():
        (ui / name).write_bytes(text.encode())
    page = folder / "node.html"
    page.write_text("<!doctype html>\n")
    out = folder / "embedded.cpp"
    run = subprocess.run([CMAKE, "-DPAGE=" + str(page), "-DSCRIPT_PARTS=" + str(ui / "parts.txt"), "-DALPINE=" + ALPINE,
                          "-DRELEASE_ORIGIN=https://release.example", "-DOUTPUT=" + str(out), "-P", str(WEB_ASSETS)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return False, None, run.stderr
    match = re.search(r"SCRIPT_BYTES\[\d+ \+ 1\] = \{\n(.*?)0\};", out.read_text(), re.S)
    script = bytes(int(byte, 16) for byte in re.findall(r"0x([0-9a-f]{2}),", match.group(1))).decode()
    return True, script, run.stderr


class ScriptJoin(unittest.TestCase):
    def test_parts_are_joined_in_the_listed_order(self):
        cases = [
            ("# comment\nfirst.js\nsecond.js\nthird.js\n", ["first.js", "second.js", "third.js"]),
            ("third.js\n\nsecond.js\nfirst.js", ["third.js", "second.js", "first.js"]),
        ]
        for list_text, order in cases:
            with self.subTest(order=order), tempfile.TemporaryDirectory() as temp:
                ok, script, errors = join(pathlib.Path(temp), list_text, PARTS)
                self.assertTrue(ok, errors)
                expected = "".join(PARTS[name] for name in order).replace("@OZRA_RELEASE_ORIGIN@", "https://release.example")
                self.assertEqual(script, expected)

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
        ]
        for label, list_text, parts, message in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as temp:
                ok, _, errors = join(pathlib.Path(temp), list_text, parts)
                self.assertFalse(ok, label)
                self.assertIn(message, " ".join(errors.split()), label)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
