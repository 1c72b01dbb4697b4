// The compact and pretty writers, byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/json.hpp"

namespace ozra::json::test {
namespace {

TEST(JsonWriter, CompactAndPrettyLayouts) {
    std::string compact, pretty;
    // Both styles replay one identical call sequence, so the two expected texts may differ in
    // white space alone.
    for (auto [out, style] : {std::pair{&compact, Style::Compact}, std::pair{&pretty, Style::Pretty}}) {
        Writer w(*out, style);
        w.begin_object();
        w.key("a");
        // This is 2^64 - 1, the largest 64-bit value; going through a signed integer or a double
        // would change its digits.
        w.unsigned_integer(18446744073709551615ULL);
        w.key("list");
        w.begin_array();
        w.string("x");
        w.null();
        w.boolean(false);
        w.end_array();
        // An empty object or array must stay {} or [] in the pretty layout too, with no line break
        // between its brackets.
        w.key("empty");
        w.begin_object();
        w.end_object();
        w.key("none");
        w.begin_array();
        w.end_array();
        w.key("bytes");
        // The values sit where the digit count changes, 9 to 10 and 99 to 100, plus both ends of
        // the byte range.
        w.byte_array(Bytes{0, 9, 10, 99, 100, 255});
        w.end_object();
    }
    EXPECT_EQ(compact, "{\"a\":18446744073709551615,\"list\":[\"x\",null,false],\"empty\":{},\"none\":[],"
                       "\"bytes\":[0,9,10,99,100,255]}");
    EXPECT_EQ(pretty,
              "{\n  \"a\": 18446744073709551615,\n  \"list\": [\n    \"x\",\n    null,\n    false\n  ],\n"
              "  \"empty\": {},\n  \"none\": [],\n  \"bytes\": [\n    0,\n    9,\n    10,\n    99,\n    100,\n"
              "    255\n  ]\n}");
}

TEST(JsonWriter, PrettyStringArrayHasNoFinalLineBreak) {
    EXPECT_EQ(to_json(std::vector<std::string>{}, Style::Pretty), "[]");
    EXPECT_EQ(to_json(std::vector<std::string>{"a.example:9444", "b"}, Style::Pretty),
              "[\n  \"a.example:9444\",\n  \"b\"\n]");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    std::string s = "q\"b\\s/\b\f\n\r\t";
    // Added as a single character, because appending a string literal would stop at the zero byte.
    s += '\0';
    // 0x1f is the last control character that JSON requires to be escaped; 0x7f and the two UTF-8
    // bytes after it come out raw.
    s += "\x01\x1f\x7f\xC3\xA9";
    EXPECT_EQ(to_json(s), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f\xC3\xA9\"");
    EXPECT_EQ(*parse<std::string>(to_json(s)), s);
}

}  // namespace
}  // namespace ozra::json::test

namespace ozra::json::test {
namespace {

// Doubles: the shortest text that reads back to the same value, a zero
// fraction on integral values, null for what JSON cannot hold.
TEST(JsonWriter, DoublesRoundTripInShortestForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1024.0, "1024.0"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1536.5, "1536.5"},
        {0.1, "0.1"},
        {0.015624761581420898, "0.015624761581420898"},
        {1e300, "1e300"},
        {1.5e-7, "1.5e-7"},
        {-2.25, "-2.25"},
        {2.695953529101131e67, "2.695953529101131e67"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        Writer w(out);
        w.begin_array();
        w.floating(c.value);
        w.end_array();
        EXPECT_EQ(out, std::string("[") + c.text + "]") << c.text;
        // Checks the table itself: strtod must give the value back. As 0.0 == -0.0, the sign of a
        // zero is held by the text comparison alone.
        if (std::isfinite(c.value)) EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
}

}  // namespace
}  // namespace ozra::json::test
