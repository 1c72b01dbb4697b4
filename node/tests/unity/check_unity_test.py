#!/usr/bin/env python3
"""scripts/check_unity on small programs of two files each, and on the build's
own list of batched sources when one is given."""

import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
BUILD_MANIFEST = ""
SCRIPT = REPOSITORY / "scripts" / "check_unity"

# (case, first file, second file, name reported or None when the pair is clean)
CASES = [
    ("anonymous namespace in both",
     "namespace { int outcome(int v) { return v; } }",
     "namespace { long outcome(long v) { return v + 1; } }",
     "outcome"),
    ("static in both",
     "static int width(const char* s) { return 1; }",
     "static int width(int s) { return 2; }",
     "width"),
    ("anonymous namespace nested in named ones",
     "namespace ozra::a { namespace {\nstd::string shown(int v) { return {}; }\n} }",
     "namespace ozra::b {\nnamespace {\n\nstd::string shown(long v) { return {}; }\n}\n}",
     "shown"),
    ("function templates",
     "namespace {\ntemplate <class T, class = std::enable_if_t<(sizeof(T) > 1)>>\nT sort(T v) { return v; }\n}",
     "namespace {\ntemplate <typename T>\nauto sort(std::vector<T>& v) -> void {}\n}",
     "sort"),
    ("local against a named namespace function of the other file",
     "namespace { int fixture_miner() { return 1; } }",
     "namespace ozra::test { int fixture_miner() { return 2; } }",
     "fixture_miner"),
    ("static with attributes and qualifiers",
     "[[maybe_unused]] static inline constexpr int depth(int v) noexcept { return v; }",
     "namespace { [[nodiscard]] int depth(long v) { return 0; } }",
     "depth"),
    ("both defined outside file-local scope",
     "namespace ozra { int helper(int v) { return v; } }",
     "namespace ozra { int helper(long v) { return 0; } }",
     None),
    ("different names",
     "namespace { int first_name(int v) { return v; } }",
     "namespace { int second_name(int v) { return v; } }",
     None),
    ("member functions of local classes",
     "namespace { struct A { int count() const { return 1; } static int make() { return 0; } }; }",
     "namespace { class B { public: int count() { return 2; } static int make() { return 0; } }; }",
     None),
    ("lambdas and variables with braces",
     "namespace { const auto pick = [](int v) { return v; }; const std::vector<int> table{1, 2}; }",
     "namespace { const auto pick2 = make_table({1, 2}); auto x = std::array{1}; }",
     None),
    ("names only in comments and literals",
     "// static int ghost(int v) { return v; }\nconst char* t = \"namespace { int ghost() { } }\";",
     "/* namespace { int ghost() {} } */ const char* r = R\"x(static int ghost() { })x\";",
     None),
    ("test macros and member definitions",
     "namespace { TEST(Suite, Case) { EXPECT_TRUE(true); } }\nint Widget::resize(int v) { return v; }",
     "namespace { TEST(Suite, Other) { } }\nstatic int Other::resize(int v);\nint Other::resize(int v) { return v; }",
     None),
    ("local function bodies do not hide later ones",
     "namespace {\nint a() { if (true) { return 1; } return 0; }\nint later(int v) { return v; }\n}",
     "namespace {\nstruct S { int x; };\nint later(const S& s) { return s.x; }\n}",
     "later"),
]


class CheckUnityTest(unittest.TestCase):
    def run_check(self, first, second):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            paths = []
            for name, text in (("one_test.cpp", first), ("two_test.cpp", second)):
                path = root / name
                path.write_text(textwrap.dedent(text) + "\n", encoding="utf-8")
                paths.append(path)
            manifest = root / "unity_programs.txt"
            manifest.write_text("".join(f"demo_tests\t{path}\n" for path in paths), encoding="utf-8")
            stamp = root / "checked"
            result = subprocess.run([sys.executable, SCRIPT, manifest, stamp], capture_output=True, text=True)
            return result, stamp.exists()

    def test_cases(self):
        for case, first, second, name in CASES:
            with self.subTest(case):
                result, stamped = self.run_check(first, second)
                if name is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(stamped)
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertFalse(stamped)
                    self.assertIn(f"function {name} ", result.stderr)
                    self.assertIn("one_test.cpp", result.stderr)
                    self.assertIn("two_test.cpp", result.stderr)
                    self.assertIn("demo_tests", result.stderr)

    def test_files_of_different_programs_do_not_clash(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "a.cpp").write_text("namespace { int shared(int v) { return v; } }\n", encoding="utf-8")
            (root / "b.cpp").write_text("namespace { int shared(long v) { return 0; } }\n", encoding="utf-8")
            manifest = root / "unity_programs.txt"
            manifest.write_text(f"first_tests\t{root / 'a.cpp'}\nsecond_tests\t{root / 'b.cpp'}\n", encoding="utf-8")
            result = subprocess.run([sys.executable, SCRIPT, manifest], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_this_build_is_clean(self):
        if not BUILD_MANIFEST or not pathlib.Path(BUILD_MANIFEST).exists():
            self.skipTest("no batched programs in this build")
        result = subprocess.run([sys.executable, SCRIPT, BUILD_MANIFEST], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BUILD_MANIFEST = sys.argv.pop(1)
    unittest.main()
