// The pool's pure rules against hand-worked values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/pool_policy/pool_policy.hpp"
#include "base/hex.hpp"

namespace ozra::app::pool_policy::test {
namespace {

// The result is dereferenced without a check, so pass only literals of 64 valid hex digits.
Hash32 hash_of(std::string_view hex_text) { return *hash_from_hex(hex_text); }

TEST(DifficultyOf, HandWorkedHashes) {
    // Difficulty is the difficulty-1 target divided by the hash read as a number, so a zero hash
    // has to give infinity, not a failed division.
    EXPECT_EQ(difficulty_of(Hash32{}), std::numeric_limits<double>::infinity());
    // The proof-of-work limit 2^230 - 1 reads as 2^230: 65535 / 2^22.
    EXPECT_EQ(difficulty_of(hash_of("0000003fffffffffffffffffffffffffffffffffffffffffffffffffffffffff")),
              0.015624761581420898);
    // The difficulty-1 target itself.
    EXPECT_EQ(difficulty_of(hash_of("00000000ffff0000000000000000000000000000000000000000000000000000")), 1.0);
    // Half of it: difficulty 2.
    EXPECT_EQ(difficulty_of(hash_of("000000007fff8000000000000000000000000000000000000000000000000000")), 2.0);
    // The digits are read with the most significant first, so this hash is the number 1, and its
    // difficulty is the difficulty-1 target itself, 65535 × 2^208.
    EXPECT_EQ(difficulty_of(hash_of("0000000000000000000000000000000000000000000000000000000000000001")),
              2.695953529101131e67);
}

TEST(ParseWorker, UserNames) {
    const std::string address = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    const Hash32 expected = hash_of(address);
    // The part before the first dot must be exactly 64 hex digits in either case; everything after
    // that dot is the name, further dots included. White space around the whole text is trimmed,
    // control characters in the name are dropped, those encoded in two bytes too, and the name is
    // cut at 64 characters. The "0x" row has the full 64 characters, so it is refused for its "x"
    // and not for its length.
    const struct {
        std::string user;
        bool ok;
        std::string name;
    } cases[] = {
        {address, true, ""},
        {address + ".rig1", true, "rig1"},
        {address + ".", true, ""},
        {address + ".a.b", true, "a.b"},
        {"  " + address + ".w \t", true, "w"},
        {address + ".r\x01i\x7fg", true, "rig"},
        {address + "." + std::string(70, 'x'), true, std::string(64, 'x')},
        {address + ".\xC3\xA9\xC2\x85z", true, "\xC3\xA9z"},
        {address.substr(1), false, ""},
        {address + "0", false, ""},
        {"0x" + address.substr(2), false, ""},
        {address.substr(0, 63) + "g", false, ""},
        {"", false, ""},
        {"." + address, false, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_worker(c.user);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.user;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->address, expected) << c.user;
        EXPECT_EQ(parsed->name, c.name) << c.user;
    }
}

// The value has to fit 32 bits, but the number of digits is free: ten digits with leading zeros
// still give 1, while "100000000" is one too large. A single plus sign is accepted; a minus sign,
// a second plus, "0x" or a space is not.
TEST(ParseHexU32, Forms) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 0},          {"ffffffff", 0xffffffffu}, {"FFFFFFFF", 0xffffffffu}, {"+1fffe000", 0x1fffe000u},
        {"0000000001", 1}, {"00ff0000", 0x00ff0000u}, {"", std::nullopt},        {"+", std::nullopt},
        {"0x1", std::nullopt}, {"100000000", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt},
        {"1g", std::nullopt}, {"++1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_u32(c.text), c.value) << c.text;
}

TEST(MinerTexts, ControlCharactersGoAndWhiteSpaceIsTrimmed) {
    // The newline and the two-byte control character U+009F are removed, not replaced, so the text
    // around them closes up.
    EXPECT_EQ(printable_prefix("cgminer/4.\n12\xC2\x9F"), "cgminer/4.12");
    EXPECT_EQ(printable_prefix(std::string(100, 'a')), std::string(64, 'a'));
    // The limit counts characters, not bytes.
    std::string accents;
    for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";
    // The first 64 of the 70 characters remain, at two bytes each.
    EXPECT_EQ(printable_prefix(accents).size(), 128u);
    EXPECT_EQ(trim_white_space(" \t\r\n{}\xC2\xA0\xE3\x80\x80"), "{}");
    // White space includes the line separator U+2028 and the vertical tab, and is taken off the
    // ends only.
    EXPECT_EQ(trim_white_space("\xE2\x80\xA8 a b \x0b"), "a b");
    EXPECT_EQ(trim_white_space(" \t "), "");
    // Characters of two, three and four bytes at the end, white space or not.
    const struct {
        // Trimming from the end must recognise whole characters: the last byte of é, A9, is also
        // the last byte of the white space U+2029. The zero-width space U+200B stays, as it
        // doesn't count as white space. Some literals below are split because a hex escape takes
        // in all hex digits after it, so an "a" directly after \xA0 would become part of the
        // escape.
        std::string_view text, trimmed;
    } cases[] = {
        {"a\xC3\xA9 \xE3\x80\x80", "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x80\xA9", "\xE2\x82\xAC"},
        {" \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},
        {"\xC2\x85\xE1\x9A\x80\xC2\xA0", ""},
        {"\xC2\xA0" "a" "\xC2\xA0" "b" "\xC2\xA0", "a" "\xC2\xA0" "b"},
        {"\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(PrevhashText, WordsReversedBytesKept) {
    Hash32 parent{};
    for (std::size_t i = 0; i < 32; ++i) parent[i] = static_cast<std::uint8_t>(i);
    // The eight four-byte words are written last to first, while the bytes inside each keep their
    // order: the word 1c1d1e1f comes first and 00010203 last.
    EXPECT_EQ(prevhash_text(parent), "1c1d1e1f18191a1b14151617101112130c0d0e0f08090a0b0405060700010203");
    EXPECT_EQ(prevhash_text(std::nullopt), std::string(64, '0'));
}

// hex8 pads to eight digits; hex_u64 writes no leading zeros, yet still gives one digit for 0.
TEST(HexForms, FixedAndMinimal) {
    EXPECT_EQ(hex8(42), "0000002a");
    EXPECT_EQ(hex8(0x1fffe000), "1fffe000");
    EXPECT_EQ(hex_u64(10), "a");
    EXPECT_EQ(hex_u64(0), "0");
    EXPECT_EQ(hex_u64(17), "11");
}

TEST(VardiffStep, WindowsRatiosAndClamps) {
    const double inf = std::numeric_limits<double>::infinity();
    // The ratio is ten times the shares divided by the seconds, so one share in ten seconds gives
    // 1. From 0.7 to 1.4 the difficulty stays; outside that it is multiplied by the ratio, held
    // within 0.25 and 4. For 6 shares in 100 s the ratio is 0.6, and 1000 becomes 600. The result
    // is kept between 1 and the ceiling, and 1 wins when the ceiling is lower.
    const struct {
        const char* label;
        double difficulty, ceiling;
        std::uint32_t shares;
        double elapsed;
        std::optional<double> expected;
    } cases[] = {
        {"window still open", 1024, inf, 29, 59.9, std::nullopt},
        {"30 shares in 10 s: ratio 30 capped at 4", 1024, inf, 30, 10, 4096},
        {"30 shares at t = 0: ratio 4", 1024, inf, 30, 0, 4096},
        {"quadrupling stops at the block difficulty", 1024, 3000, 30, 10, 3000},
        {"1 share in 120 s: ratio 1/12 raised to 0.25", 1024, inf, 1, 120, 256},
        {"quartering stops at 1", 2, inf, 1, 120, 1},
        {"30 shares in 300 s: ratio 1, unchanged", 1024, inf, 30, 300, 1024},
        {"ratio exactly 0.7 stays", 1024, inf, 7, 100, 1024},
        {"ratio exactly 1.4 stays", 1024, inf, 30, 30.0 / 1.4 * 10, 1024},
        {"ratio just below 0.7 scales", 1000, inf, 6, 100, 600},
        {"ratio 2 doubles", 1000, inf, 30, 150, 2000},
        {"a ceiling below 1 caps at 1", 1024, 0.015624761581420898, 30, 10, 1},
        {"a difficulty above the ceiling is clamped first", 8192, 2048, 30, 300, 2048},
    };
    for (const auto& c : cases) {
        // No value means that the window is still open; an unchanged difficulty does come back as
        // a value. Thirty shares close the window at any time, even at 0 s, whereas 29 shares at
        // 59.9 s don't.
        const auto got = vardiff_step(c.difficulty, c.ceiling, c.shares, c.elapsed);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.label;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.label;
        }
    }
}

}  // namespace
}  // namespace ozra::app::pool_policy::test
