// The compact and pretty writers, byte for byte.

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace ozra::json::test {
namespace {

TEST(JsonWriter, CompactAndPrettyLayouts) {
    std::string compact, pretty;
    for (auto [out, style] : {std::pair{&compact, Style::Compact}, std::pair{&pretty, Style::Pretty}}) {
        Writer w(*out, style);
        w.begin_object();
        w.key("a");
        w.unsigned_integer(18446744073709551615ULL);
        w.key("list");
        w.begin_array();
        w.string("x");
        w.null();
        w.boolean(false);
        w.end_array();
        w.key("empty");
        w.begin_object();
        w.end_object();
        w.key("none");
        w.begin_array();
        w.end_array();
        w.key("bytes");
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
    s += '\0';
    s += "\x01\x1f\x7f\xC3\xA9";
    EXPECT_EQ(to_json(s), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f\xC3\xA9\"");
    EXPECT_EQ(*parse<std::string>(to_json(s)), s);
}

}  // namespace
}  // namespace ozra::json::test
