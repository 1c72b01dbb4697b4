// The pull reader and typed records: number classification, syntax errors
// with their positions, records in both forms and both reading modes, the
// nesting budget, strings and the untagged choice.

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace ozra::json::test {
namespace {

// Between them the three fields cover the ways a member may be absent. A missing id is an error, a
// missing note stays empty, and a missing extra keeps its default of 0.
struct Item {
    std::uint16_t id = 0;
    std::optional<std::string> note;
    std::uint64_t extra = 0;
    friend bool operator==(const Item&, const Item&) = default;
};

// The unnamed pointer is not read; its type alone picks the overload for Item. The description is
// a function-local static, so it is built on the first call and the returned reference stays valid
// afterwards. Field order matters: the array form matches elements by position, so [1,null,2]
// fills id, note and extra in turn.
const Record<Item>& json_record(const Item*) {
    static const Record<Item> record("Item", {field<&Item::id>("id"), field<&Item::note>("note", Presence::Optional),
                                            field_omitted_when_default<&Item::extra>("extra")});
    return record;
}

struct Strict {
    std::uint8_t a = 0;
    friend bool operator==(const Strict&, const Strict&) = default;
};

const Record<Strict>& json_record(const Strict*) {
    // With deny_unknown set, a member outside the list is an error, where Item skips it. The
    // untagged tests rely on this to tell the two shapes apart.
    static const Record<Strict> record("Strict", {field<&Strict::a>("a")}, RecordOptions{.deny_unknown = true});
    return record;
}

// Reduces a parse to one comparable string: "ok", or the error text with its position. The parsed
// value is dropped, so tests that care about the contents call parse themselves.
template <class T>
std::string outcome_text(std::string_view text) {
    auto r = parse<T>(text);
    return r ? "ok" : r.error().to_string();
}

// Buffers the text first, then reads the record from the buffer.
template <class T>
std::string outcome_buffered(std::string_view text) {
    auto v = parse_value(text);
    // The prefix tells a failure to buffer the text from a failure to read the record out of the
    // buffer.
    if (!v) return "buffer: " + v.error().to_string();
    // Errors from this second stage carry no line or column, so the same fault has a shorter
    // expected text here than in outcome_text.
    auto r = parse<T>(*v);
    return r ? "ok" : r.error().to_string();
}

// One table row. Since text is a plain C string, a row cannot hold a NUL byte: the conversion to
// string_view would end there.
struct Case {
    const char* text;
    const char* expected;
};

TEST(JsonNumbers, UnsignedFieldsTakeExactIntegersOnly) {
    // Column 7 is the first byte of the value. A scalar of the wrong kind or range is reported at
    // its last byte, so 65536 gives 7 + 4 = 11. A list or map is refused before its bracket is
    // consumed, hence column 6. Malformed numbers point at the byte that broke them, as with the
    // second digit of 01 at column 8.
    const Case cases[] = {
        {R"({"id":65535})", "ok"},
        {R"({"id":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 11"},
        {R"({"id":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 8"},
        {R"({"id":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 9"},
        {R"({"id":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 9"},
        {R"({"id":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 8"},
        {R"({"id":"5"})", "invalid type: string \"5\", expected u16 at line 1 column 9"},
        {R"({"id":null})", "invalid type: null, expected u16 at line 1 column 10"},
        {R"({"id":true})", "invalid type: boolean `true`, expected u16 at line 1 column 10"},
        {R"({"id":[]})", "invalid type: sequence, expected u16 at line 1 column 6"},
        {R"({"id":{}})", "invalid type: map, expected u16 at line 1 column 6"},
        {R"({"id":01})", "invalid number at line 1 column 8"},
        {R"({"id":1.})", "invalid number at line 1 column 9"},
        {R"({"id":1e})", "invalid number at line 1 column 9"},
        {R"({"id":-})", "invalid number at line 1 column 8"},
        {R"({"id":1e999})", "number out of range at line 1 column 11"},
        {R"({"id":1e-999})", "invalid type: floating point `0.0`, expected u16 at line 1 column 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_text<Item>(c.text), c.expected) << c.text;

    // These rows fix where integers turn into floating point. 18446744073709551615 is the largest
    // u64, and one more is classified as a float. On the negative side -9223372036854775808 is
    // still an integer, merely out of range for u64, and one less becomes a float. The small
    // fractions fix the printed form: 0.000015 stays decimal while 0.0000015 is shown as 1.5e-6.
    const Case u64_cases[] = {
        {"18446744073709551615", "ok"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
        {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 20"},
        {"0.0000015", "invalid type: floating point `1.5e-6`, expected u64 at line 1 column 9"},
        {"0.000015", "invalid type: floating point `0.000015`, expected u64 at line 1 column 8"},
        {"0.00015", "invalid type: floating point `0.00015`, expected u64 at line 1 column 7"},
        {"12.5E+2", "invalid type: floating point `1250.0`, expected u64 at line 1 column 7"},
        {"1e300", "invalid type: floating point `1e300`, expected u64 at line 1 column 5"},
    };
    for (const auto& c : u64_cases) {
        auto r = parse<std::uint64_t>(c.text);
        EXPECT_EQ(r ? "ok" : r.error().to_string(), c.expected) << c.text;
    }
    // Whitespace on both sides of a top-level value is accepted, and the largest value comes back
    // exactly, without a detour through floating point.
    EXPECT_EQ(*parse<std::uint64_t>(" 18446744073709551615 "), UINT64_MAX);
    // The buffer must keep the number's kind: -1 stays an integer that is out of range, and -0
    // stays a negative zero float, just as when read from text.
    EXPECT_EQ(outcome_buffered<Item>(R"({"id":-1})"), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(outcome_buffered<Item>(R"({"id":-0})"), "invalid type: floating point `-0.0`, expected u16");
}

TEST(JsonSyntax, ErrorsNameWhereReadingStopped) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"id":1} x)", "trailing characters at line 1 column 10"},
        {R"({"id":1}{})", "trailing characters at line 1 column 9"},
        {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
        {R"({"id" 1})", "expected `:` at line 1 column 7"},
        {R"({"id":1 "note":null})", "expected `,` or `}` at line 1 column 9"},
        {R"({"id":1,})", "trailing comma at line 1 column 9"},
        {R"({id:1})", "key must be a string at line 1 column 2"},
        {R"({"id":1,"zz":[1,2)", "EOF while parsing a list at line 1 column 17"},
        {R"({"id":1,"zz":[1 2]})", "expected `,` or `]` at line 1 column 17"},
        {R"({"id":1,"zz":[1,]})", "trailing comma at line 1 column 17"},
        {R"({"id":1,"zz":nul})", "expected ident at line 1 column 17"},
        {R"({"id":1,"zz":x})", "expected value at line 1 column 14"},
        {"{\"id\":1,\n\"zz\":\"ab", "EOF while parsing a string at line 2 column 8"},
        {"{\"id\":1,\"zz\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        {R"({"id":1,"zz":"\q"})", "invalid escape at line 1 column 16"},
        {R"({"id":1,"zz":"\u12G4"})", "invalid escape at line 1 column 19"},
        {R"({"id":1,"zz":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 20"},
        {R"({"id":1,"zz":"\uD800x"})", "unexpected end of hex escape at line 1 column 21"},
        {R"({"id":1,"zz":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 26"},
        {"{\"id\":1,\"zz\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 17"},
        {"{\"id\":1,\"zz\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 18"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_text<Item>(c.text), c.expected) << c.text;
}

// Raw UTF-8 in strings, one row per kind of lead byte and its edges: the
// shortest form of each code point is accepted, overlong forms, surrogates,
// code points above U+10FFFF, bytes that never lead, and sequences cut short
// are refused after the closing quote. Columns by hand: the string's first
// byte is column 15, so a string of k bytes fails at column 15 + k.
TEST(JsonStrings, RawUtf8EveryLeadByteKind) {
    // The label in what is printed when a check fails and also singles out one row in the loop
    // below, so it is more than a description.
    struct Utf8Case {
        const char* what;
        std::string bytes;
        const char* expected;  // nullptr: read back unchanged
    };
    // The overlong rows encode values that fit a shorter form: E0 9F BF would be U+07FF, which
    // needs two bytes, and F0 8F BF BF would be U+FFFF, which needs three. In the row that ends in
    // ASCII the literal is split in two, because in one literal the letter a would be taken as a
    // further digit of the hex escape.
    const Utf8Case cases[] = {
        {"two bytes, lowest", "\xC2\x80", nullptr},
        {"two bytes, highest", "\xDF\xBF", nullptr},
        {"two bytes, overlong C0", "\xC0\xAF", "invalid unicode code point at line 1 column 17"},
        {"two bytes, overlong C1", "\xC1\xBF", "invalid unicode code point at line 1 column 17"},
        {"two bytes, second byte not a continuation", "\xC3\x28", "invalid unicode code point at line 1 column 17"},
        {"E0, lowest", "\xE0\xA0\x80", nullptr},
        {"E0, overlong", "\xE0\x9F\xBF", "invalid unicode code point at line 1 column 18"},
        {"E0, overlong from 80", "\xE0\x80\xAF", "invalid unicode code point at line 1 column 18"},
        {"E1 to EC", "\xE1\x80\x80\xEC\xBF\xBF", nullptr},
        {"EE and EF", "\xEE\x80\x80\xEF\xBF\xBF", nullptr},
        {"ED below the surrogates", "\xED\x9F\xBF", nullptr},
        {"ED, leading surrogate", "\xED\xA0\x80", "invalid unicode code point at line 1 column 18"},
        {"ED, trailing surrogate", "\xED\xBF\xBF", "invalid unicode code point at line 1 column 18"},
        {"F0, lowest", "\xF0\x90\x80\x80", nullptr},
        {"F0, overlong", "\xF0\x8F\xBF\xBF", "invalid unicode code point at line 1 column 19"},
        {"F1 to F3", "\xF1\x80\x80\x80\xF3\xBF\xBF\xBF", nullptr},
        {"F4, U+10FFFF", "\xF4\x8F\xBF\xBF", nullptr},
        {"F4, U+110000", "\xF4\x90\x80\x80", "invalid unicode code point at line 1 column 19"},
        {"F5", "\xF5\x80\x80\x80", "invalid unicode code point at line 1 column 19"},
        {"F8, a five-byte form", "\xF8\x88\x80\x80\x80", "invalid unicode code point at line 1 column 20"},
        {"FF", "\xFF", "invalid unicode code point at line 1 column 16"},
        {"a continuation byte alone", "\x80", "invalid unicode code point at line 1 column 16"},
        {"two of three bytes", "\xE2\x82", "invalid unicode code point at line 1 column 17"},
        {"three of four bytes", "\xF0\x9F\x98", "invalid unicode code point at line 1 column 18"},
        {"one of two bytes, then ASCII", "\xC3" "a", "invalid unicode code point at line 1 column 17"},
        {"cut short by the end of the text", "\xE2\x82", nullptr},
    };
    for (const Utf8Case& c : cases) {
        // This row has nullptr in expected but must fail, so it has to be caught before the
        // nullptr branch. The text compared here and the label in the table must stay identical.
        if (std::string_view(c.what) == "cut short by the end of the text") {
            // With no closing quote, the end of the text is reported rather than the broken
            // character. Fourteen bytes come before the string's contents and two belong to it,
            // giving column 16.
            EXPECT_EQ(outcome_text<Item>("{\"id\":1,\"zz\":\"" + c.bytes), "EOF while parsing a string at line 1 column 16");
            continue;
        }
        // The bytes sit in an unknown member, so the direct read checks them while skipping and
        // the buffered read checks them while storing.
        const std::string text = "{\"id\":1,\"zz\":\"" + c.bytes + "\"}";
        if (c.expected == nullptr) {
            EXPECT_EQ(outcome_text<Item>(text), "ok") << c.what;
            EXPECT_EQ(outcome_buffered<Item>(text), "ok") << c.what;
            auto read = parse<std::string>("\"" + c.bytes + "\"");
            ASSERT_TRUE(read) << c.what << ": " << read.error().to_string();
            EXPECT_EQ(*read, c.bytes) << c.what;
        } else {
            EXPECT_EQ(outcome_text<Item>(text), c.expected) << c.what;
            // Here the fault appears while buffering, so the message has the prefix and still has
            // its position.
            EXPECT_EQ(outcome_buffered<Item>(text), std::string("buffer: ") + c.expected) << c.what;
            // The same bytes in a string that is read, and in a key.
            EXPECT_FALSE(parse<std::string>("\"" + c.bytes + "\"")) << c.what;
            // A valid id follows the damaged key, so the refusal cannot be put down to a missing
            // field.
            EXPECT_FALSE(parse<Item>("{\"" + c.bytes + "\":1,\"id\":1}")) << c.what;
        }
    }
}

TEST(JsonStrings, EscapesAndUtf8Decode) {
    auto s = parse<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00z")");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80z");
    EXPECT_EQ(*parse<std::string>("\"\xE2\x82\xAC plain\""), "\xE2\x82\xAC plain");
    EXPECT_EQ(parse<std::string>("5").error().to_string(), "invalid type: integer `5`, expected a string at line 1 column 1");
    // The decoded string holds a real newline, and the message escapes it again, so an error
    // quoting this input stays on one line.
    EXPECT_EQ(parse<bool>("\"a\\nb\"").error().to_string(),
              "invalid type: string \"a\\nb\", expected a boolean at line 1 column 6");
}

TEST(JsonRecords, ObjectFormMembers) {
    // A duplicate is reported at the end of the second key, column 12, before its value is read,
    // while a missing field shows up only at the closing brace. The array form is stricter about
    // note: [1] is too short although note is optional by name, whereas extra may be left off the
    // end, so [1,null] is enough. extra may be absent but not null.
    const Case cases[] = {
        {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
        {R"({"ID":1})", "missing field `id` at line 1 column 8"},
        {R"({"note":null})", "missing field `id` at line 1 column 13"},
        {R"({"zz":{"deep":[1,{"x":null}]},"id":7})", "ok"},
        {R"({"id":1,"note":"n","extra":0})", "ok"},
        {R"({"id":1,"extra":null})", "invalid type: null, expected u64 at line 1 column 20"},
        {"[]", "invalid length 0, expected struct Item with 3 elements at line 1 column 2"},
        {"[1]", "invalid length 1, expected struct Item with 3 elements at line 1 column 3"},
        {"[1,null]", "ok"},
        {"[1,null,2]", "ok"},
        {"[1,null,2,3]", "trailing characters at line 1 column 11"},
        {"7", "invalid type: integer `7`, expected struct Item at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_text<Item>(c.text), c.expected) << c.text;

    // The refusal comes at the end of the unknown key, column 10, before its value is looked at.
    EXPECT_EQ(outcome_text<Strict>(R"({"a":1,"b":2})"), "unknown field `b`, expected `a` at line 1 column 10");
    EXPECT_EQ(outcome_text<std::vector<Item>>("[{\"id\":1},\n {}]"), "missing field `id` at line 2 column 3");

    // Members arrive in a different order from the record's and with an unknown one among them, so
    // this checks matching by name.
    auto item = parse<Item>(R"({"extra":9,"note":"hi","id":3,"unknown":[]})");
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (Item{3, std::string("hi"), 9}));
}

TEST(JsonRecords, BufferedModeDiffersOnlyForTooManyElements) {
    // A buffered array has a known length, so all four elements are counted. Read from text, the
    // same input stops at the first surplus element and is reported as trailing characters.
    EXPECT_EQ(outcome_buffered<Item>("[1,null,2,3]"), "invalid length 4, expected 3 elements in sequence");
    EXPECT_EQ(outcome_buffered<Item>("[1]"), "invalid length 1, expected struct Item with 3 elements");
    EXPECT_EQ(outcome_buffered<Item>(R"({"id":1,"id":1})"), "duplicate field `id`");
    EXPECT_EQ(outcome_buffered<Item>(R"({"note":null})"), "missing field `id`");
    EXPECT_EQ(outcome_buffered<Item>("[1,null]"), "ok");
    EXPECT_EQ(outcome_buffered<std::vector<Item>>("null"), "invalid type: null, expected a sequence");
    EXPECT_EQ(outcome_text<std::vector<Item>>("null"), "invalid type: null, expected a sequence at line 1 column 4");

    std::string text = "[";
    // Builds 33 ones, one more than Hash32 holds. Element i, counted from 0, sits at column 2 +
    // 2i, so the surplus one at i = 32 is at column 66, the position expected below.
    for (int i = 0; i < 33; ++i) text += i ? ",1" : "1";
    text += "]";
    EXPECT_EQ(outcome_text<Hash32>(text), "trailing characters at line 1 column 66");
    EXPECT_EQ(outcome_buffered<Hash32>(text), "invalid length 33, expected 32 elements in sequence");
    EXPECT_EQ(outcome_text<Hash32>("[1,2]"), "invalid length 2, expected an array of length 32 at line 1 column 5");
    EXPECT_EQ(outcome_text<Hash32>("\"ab\""), "invalid type: string \"ab\", expected an array of length 32 at line 1 column 4");
}

TEST(JsonRecords, TextCanCountExtraElementsAsABufferDoes) {
    // With this option the text reader goes on through the surplus elements to count them, and so
    // gives the length message that a buffer gives.
    ReaderOptions options;
    options.count_extra_elements = true;
    // The argument supplies the type and its copy is the target of the read. finish runs only
    // after a successful read, and an error from either step is taken from the reader. message
    // leaves out the position, which makes the text comparable with the buffered one.
    auto counted = [&]<class T>(std::string_view text, T value) {
        Reader r(text, options);
        return read(r, value) && r.finish() ? std::string("ok") : r.error().message();
    };
    EXPECT_EQ(counted("[1,null,2,3]", Item{}), "invalid length 4, expected 3 elements in sequence");
    // A nested list counts as one element however much it holds: 1, null, 2, 3, [4,{}] and 5 make
    // 6.
    EXPECT_EQ(counted("[1,null,2,3,[4,{}],5]", Item{}), "invalid length 6, expected 3 elements in sequence");
    EXPECT_EQ(counted("[1,null,2]", Item{}), "ok");
    std::string text = "[";
    for (int i = 0; i < 33; ++i) text += i ? ",1" : "1";
    text += "]";
    EXPECT_EQ(counted(text, Hash32{}), "invalid length 33, expected 32 elements in sequence");
    // Syntax faults in the counted rest stay syntax faults.
    EXPECT_EQ(counted("[1,null,2,3,]", Item{}), "trailing comma");
    EXPECT_EQ(counted("[1,null,2,3", Item{}), "EOF while parsing a list");
}

TEST(JsonBytes, PlainAndUnusualElementsReadAlike) {
    // Long lists cross the reader's internal chunks; whitespace, and
    // elements that are not plain digits, take the general path.
    std::string text = "[";
    Bytes expected;
    // Since 37 is odd, i * 37 % 256 does not repeat within 150 steps, so a lost or swapped element
    // changes the result. The values mix one, two and three digits, as in 0, 37, 74, 111. Each
    // seventh separator adds spaces and a newline, so plain and spaced elements alternate within
    // one list.
    for (int i = 0; i < 150; ++i) {
        text += i ? (i % 7 == 0 ? " ,\n " : ",") : "";
        text += std::to_string(i * 37 % 256);
        expected.push_back(static_cast<std::uint8_t>(i * 37 % 256));
    }
    text += " ]";
    EXPECT_EQ(*parse<Bytes>(text), expected);
    EXPECT_EQ(*parse<Bytes>("[]"), Bytes{});
    EXPECT_EQ(*parse<Bytes>("[ 0 , 255 ]"), (Bytes{0, 255}));
    const Case cases[] = {
        {"[1,00]", "invalid number at line 1 column 5"},
        {"[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 6"},
        {"[1,1000]", "invalid value: integer `1000`, expected u8 at line 1 column 7"},
        {"[1,2.5]", "invalid type: floating point `2.5`, expected u8 at line 1 column 6"},
        {"[1,1e0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 6"},
        {"[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 5"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
    };
    // Each row goes through both the growing list and the fixed array of two. The fault lies no
    // later than the second element, so the array's length does not come into play and both must
    // give the same message.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_text<Bytes>(c.text), c.expected) << c.text;
        using Pair = std::array<std::uint8_t, 2>;
        EXPECT_EQ(outcome_text<Pair>(c.text), c.expected) << c.text;
    }
}

// Returns balanced brackets around inner, so nested(2, "1") is [[1]]. The n-th opening bracket is
// at column n, which makes the expected positions easy to derive.
std::string nested(std::size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonNesting, BudgetOf128LevelsCountsSkippedValues) {
    // 127 open levels are accepted, and the 128th opening bracket is the one refused, at column
    // 128.
    EXPECT_TRUE(parse_value(nested(127)));
    EXPECT_EQ(parse_value(nested(128)).error().to_string(), "recursion limit exceeded at line 1 column 128");
    // An unknown member's value is skipped but still counts.
    const std::string ok = R"({"id":1,"zz":)" + nested(126) + "}";
    // The record's own object uses one level, so 126 lists inside it reach 127 and pass, while 127
    // lists go one too deep. The prefix is 13 bytes long, which puts the failing bracket at 13 +
    // 127 = column 140.
    const std::string deep = R"({"id":1,"zz":)" + nested(127) + "}";
    EXPECT_EQ(outcome_text<Item>(ok), "ok");
    EXPECT_EQ(outcome_text<Item>(deep), "recursion limit exceeded at line 1 column 140");
    EXPECT_EQ(outcome_text<std::vector<std::vector<std::uint8_t>>>("[[1],[2,3]]"), "ok");
}

TEST(JsonValue, KeepsOrderDuplicatesAndNumberKinds) {
    // b appears twice on purpose. A buffered value keeps both in text order, unlike a record,
    // which refuses duplicates.
    auto v = parse_value(R"({"b":1,"a":-2,"b":1.5,"s":"x\u0041","n":null,"t":[true,{}]})");
    ASSERT_TRUE(v);
    auto members = v->root().members();
    ASSERT_EQ(members.size(), 6u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[0].second.kind(), Kind::Unsigned);
    EXPECT_EQ(members[1].second.kind(), Kind::Signed);
    EXPECT_EQ(members[2].first, "b");
    EXPECT_EQ(members[2].second.describe(), "floating point `1.5`");
    EXPECT_EQ(members[3].second.as_string(), "xA");
    EXPECT_TRUE(members[4].second.is_null());
    EXPECT_EQ(members[5].second.elements().size(), 2u);
    // With two members named b, find returns the first, 1 and not 1.5. The next check shows that
    // names are matched with case.
    EXPECT_EQ(v->root().find("b")->as_unsigned(), 1u);
    EXPECT_FALSE(v->root().find("B"));
    EXPECT_EQ(parse_value("[1] 2").error().to_string(), "trailing characters at line 1 column 5");
    // A default-constructed Value reads as null, and as it came from no text, the error has no
    // position.
    EXPECT_EQ(parse<Item>(Value{}).error().to_string(), "invalid type: null, expected struct Item");
}

// kind is the index of the chosen entry in the variants table of json_read, so the two must keep
// the same order. point has meaning only when kind is 1.
struct Shape {
    std::uint8_t kind = 0;  // 0 unit "none", 1 "point"
    Item point;
    friend bool operator==(const Shape&, const Shape&) = default;
};

// The table stores this as a plain function pointer with an untyped target, so the cast is right
// only as long as read_tagged is handed the address of a Shape, as json_read does.
bool read_point(Reader& r, void* out) {
    auto* s = static_cast<Shape*>(out);
    s->kind = 1;
    return read(r, s->point);
}

bool json_read(Reader& r, Shape& out) {
    // Position in this table is the value stored in kind, and the order also shows in the message
    // "expected `none` or `point`". A null function marks the variant without a payload. The count
    // 2 passed below must follow the table's length.
    static const VariantCore variants[] = {{"none", nullptr, {}}, {"point", read_point, "struct Item"}};
    std::size_t chosen = 0;
    if (!read_tagged(r, &out, variants, 2, chosen)) return false;
    out.kind = static_cast<std::uint8_t>(chosen);
    return true;
}

TEST(JsonEnums, ExternallyTagged) {
    auto p = parse<Shape>(R"({"point":{"id":4}})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, 1);
    EXPECT_EQ(p->point.id, 4);
    // The variant without a payload is written as a bare string. An unknown name given that way at
    // top level has no position, whereas one used as an object key is reported at the end of that
    // key.
    EXPECT_EQ(parse<Shape>(R"("none")")->kind, 0);
    EXPECT_EQ(outcome_text<Shape>(R"("line")"), "unknown variant `line`, expected `none` or `point`");
    EXPECT_EQ(outcome_text<std::vector<Shape>>(R"([{"line":1}])"),
              "unknown variant `line`, expected `none` or `point` at line 1 column 8");
    EXPECT_EQ(outcome_text<Shape>(R"({})"), "invalid value: map, expected map with a single key at line 1 column 2");
    // The first variant is read in full, and the error comes at the end of the second key, column
    // 20, before that key's value.
    EXPECT_EQ(outcome_text<Shape>(R"({"none":null,"point":{"id":1}})"),
              "invalid value: map, expected map with a single key at line 1 column 20");
    EXPECT_EQ(outcome_text<Shape>("3"), "invalid type: integer `3`, expected string or map at line 1 column 1");
    EXPECT_EQ(outcome_buffered<Shape>(R"({"point":[2,null]})"), "ok");
}

// form records which reader succeeded: 1 for the Item shape, 2 for the Strict shape. In the second
// case item.id holds the value of a.
struct Either {
    int form = 0;
    Item item;
};

bool as_item(Reader& r, Either& e) {
    e.form = 1;
    return read(r, e.item);
}
// Reads into a local first, so a failed try leaves e as it was for the next form. The u8 value
// widens to u16 without loss.
bool as_strict(Reader& r, Either& e) {
    Strict s;
    if (!read(r, s)) return false;
    e.form = 2;
    e.item.id = s.a;
    return true;
}
// Forms are tried in list order, Strict first. No object suits both: Strict refuses members other
// than a, and Item needs id. So {"id":2,"q":0} fails as Strict and is then read as an Item, with q
// skipped.
bool json_read(Reader& r, Either& e) {
    return read_untagged<Either>(r, e, {as_strict, as_item}, "data did not match any variant of untagged enum Either");
}

TEST(JsonUntagged, TriesEachFormAndReportsOneMessage) {
    auto e = parse<std::vector<Either>>(R"([{"a":1},{"id":2,"q":0}])");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[0].form, 2);
    EXPECT_EQ((*e)[1].form, 1);
    // The reported column lies past the failing element, not inside it. The element ends at column
    // 17, and the error is given after the following comma and space, at 19. In the next check the
    // closing bracket follows directly, giving 18.
    EXPECT_EQ(outcome_text<std::vector<Either>>(R"([{"a":1},{"a":-1}, 5])"),
              "data did not match any variant of untagged enum Either at line 1 column 19");
    EXPECT_EQ(outcome_text<std::vector<Either>>(R"([{"a":1},{"a":-1}])"),
              "data did not match any variant of untagged enum Either at line 1 column 18");
    // Syntax errors of the element itself are reported as such.
    EXPECT_EQ(outcome_text<std::vector<Either>>(R"([{"a":1,}])"), "trailing comma at line 1 column 9");
    EXPECT_EQ(outcome_buffered<std::vector<Either>>(R"([{"a":1},{"a":-1}])"),
              "data did not match any variant of untagged enum Either");
}

TEST(JsonPath, RecordsWhereTheFailureIs) {
    // Path tracking is asked for through the options. The skipped member zz must leave nothing
    // behind, so the path names note alone.
    Reader r(R"({"id":1,"zz":0,"note":5})", ReaderOptions{.track_path = true});
    Item item;
    ASSERT_FALSE(read(r, item));
    EXPECT_EQ(r.error().path(), "note");
    Reader list(R"([{"id":1},{"id":"x"}])", ReaderOptions{.track_path = true});
    std::vector<Item> items;
    ASSERT_FALSE(read(list, items));
    // List indexes count from 0 and a member name is joined on with a dot. A missing field has no
    // member to name, so below the path stops at the object, [1].
    EXPECT_EQ(list.error().path(), "[1].id");
    Reader missing(R"([{"id":1},{}])", ReaderOptions{.track_path = true});
    ASSERT_FALSE(read(missing, items));
    EXPECT_EQ(missing.error().path(), "[1]");
}

TEST(JsonCategory, SyntaxFaultsAreToldFromShapeFaults) {
    // Numbers too large to represent, such as 1e999, fall on the syntax side here, whereas 1.5 for
    // an integer field is a data fault in the second loop.
    for (const char* text : {"", "{\"id\":1", "{\"id\":1} x", "{\"id\":01}", "{\"id\":1e999}", "{\"id\":\"\\q\"}"}) {
        auto r = parse<Item>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_FALSE(r.error().is_data()) << text;
    }
    // The brackets are left open, but the nesting limit is hit at the 128th one, before the end of
    // the text matters. That error is not a data fault either.
    EXPECT_FALSE(parse_value(std::string(128, '[')).error().is_data());
    for (const char* text : {"{\"id\":-1}", "{\"id\":1.5}", "{\"id\":\"x\"}", "{}", "{\"id\":1,\"id\":1}", "[]", "[1,null,2,3]"}) {
        auto r = parse<Item>(text);
        ASSERT_FALSE(r) << text;
        // Too many elements read from text count as trailing characters.
        EXPECT_EQ(r.error().is_data(), std::string_view(text) != "[1,null,2,3]") << text;
    }
    // The combined message of an untagged choice counts as a data fault, since the element itself
    // was well formed.
    EXPECT_TRUE(parse<std::vector<Either>>(R"([{"a":-1}])").error().is_data());
}

}  // namespace
}  // namespace ozra::json::test

namespace ozra::json::test {
namespace {

// A value from the input is quoted whole up to the limit and cut after it,
// at a character boundary, with its length; the message stays short however
// large the document.
TEST(JsonMessages, QuotedInputIsCutAfterTheLimit) {
    // A value of exactly the limit is quoted whole. Six bytes come before the opening quote and
    // two quotes enclose the value, so column 264 corresponds to a limit of 256.
    const std::string at_limit(QUOTED_VALUE_LIMIT, 'a');
    EXPECT_EQ(outcome_text<Item>("{\"id\":\"" + at_limit + "\"}"),
              "invalid type: string \"" + at_limit + "\", expected u16 at line 1 column 264");
    const std::string huge(1'000'000, 'b');
    EXPECT_EQ(outcome_text<Item>("{\"id\":\"" + huge + "\"}"),
              "invalid type: string \"" + std::string(256, 'b') +
                  "…\" (1000000 bytes in all), expected u16 at line 1 column 1000008");
    // A two-byte character across the limit is left out whole, never split.
    const std::string straddling = std::string(255, 'c') + "\xc3\xa9" + "tail";
    // The two-byte character occupies bytes 256 and 257, so the cut falls back to 255. The length
    // in the message is that of the whole string: 255 + 2 + 4 = 261.
    EXPECT_EQ(outcome_buffered<Item>("{\"id\":\"" + straddling + "\"}"),
              "invalid type: string \"" + std::string(255, 'c') + "…\" (261 bytes in all), expected u16");
    // Names taken from the input are cut in the same way as values, first for an unknown field and
    // then for an unknown variant. The column still counts the full key: one brace, two quotes and
    // a million bytes give 1000003.
    EXPECT_EQ(outcome_text<Strict>("{\"" + huge + "\":1}"),
              "unknown field `" + std::string(256, 'b') + "…` (1000000 bytes in all), expected `a` at line 1 column 1000003");
    EXPECT_EQ(outcome_text<Shape>("\"" + huge + "\""),
              "unknown variant `" + std::string(256, 'b') + "…` (1000000 bytes in all), expected `none` or `point`");
}

}  // namespace
}  // namespace ozra::json::test
