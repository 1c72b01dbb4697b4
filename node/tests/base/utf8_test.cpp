/*
 * Runs one table of byte strings through both the validity check and the lossy decoder, so the two
 * must agree on where well-formed UTF-8 ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace ozra {
namespace {

using namespace std::string_literals;

// U+FFFD as UTF-8.
const std::string R = "\xef\xbf\xbd";

// Each invalid stretch becomes one replacement per maximal start of a
// well-formed sequence, and one per byte that starts none (the practice of
// the Unicode standard and of the WHATWG decoder).
TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        // Equals text in the valid rows, since decoding must leave well-formed input unchanged.
        std::string lossy;
    };
    // The s suffix keeps the bytes after an embedded NUL, and splitting a literal, as in "\x80"
    // "b", stops the hex escape from swallowing the next letter. In F4 90 80 80, F4 admits only 80
    // to 8F as its second byte, so F4 stands alone and the three stray continuation bytes add one
    // replacement each, four in all.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ASCII with a NUL byte", "a\0b"s, true, "a\0b"s},
        {"two bytes", "\xc3\xa4", true, "\xc3\xa4"},
        {"three bytes", "\xe2\x82\xac", true, "\xe2\x82\xac"},
        {"four bytes", "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"the last code point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"the first three-byte code point", "\xe0\xa0\x80", true, "\xe0\xa0\x80"},
        {"the last code point before the surrogates", "\xed\x9f\xbf", true, "\xed\x9f\xbf"},
        {"above the last code point", "\xf4\x90\x80\x80", false, R + R + R + R},
        {"a surrogate", "\xed\xa0\x80", false, R + R + R},
        {"an overlong slash in two bytes", "\xc0\xaf", false, R + R},
        {"an overlong slash in three bytes", "\xe0\x80\xaf", false, R + R + R},
        {"an overlong four-byte form", "\xf0\x8f\xbf\xbf", false, R + R + R + R},
        {"a cut three-byte sequence at the end", "x\xe2\x82", false, "x" + R},
        {"a cut three-byte sequence before ASCII", "\xe2\x82" "a", false, R + "a"},
        {"a cut four-byte sequence before ASCII", "\xf0\x9f\x98" "x", false, R + "x"},
        {"a lone continuation byte", "a\x80" "b", false, "a" + R + "b"},
        {"0xff", "\xff", false, R},
        {"a lead byte that never starts a sequence", "\xf5\x80", false, R + R},
        {"a cut sequence followed by a whole one", "\xe2\xe2\x82\xac", false, R + "\xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name
        // tells which row failed.
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
        EXPECT_EQ(lossy_utf8(c.text), c.lossy) << c.name;
    }
}

}  // namespace
}  // namespace ozra
