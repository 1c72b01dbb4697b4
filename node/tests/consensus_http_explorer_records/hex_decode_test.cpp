/*
 * Checks the decoding of 64 hexadecimal digits into 32 bytes, and the two errors for a wrong
 * length and a wrong character. The caller's label opens each message, so the tests pass different
 * labels.
 */
#include "adapters/consensus_http/explorer_records/hex_decode.hpp"

namespace ozra::adapters::consensus_http::explorer_records {
namespace {

TEST(DecodeHex32, AcceptsEitherCaseHighNibbleFirst) {
    const std::string mixed = "01aB" + std::string(56, '0') + "fFeE";
    auto decoded = decode_hex_32(mixed, "recipient");
    ASSERT_TRUE(decoded) << decoded.error().chain();
    Hash32 expected{};
    expected[0] = 0x01;
    expected[1] = 0xab;
    expected[30] = 0xff;
    expected[31] = 0xee;
    EXPECT_EQ(*decoded, expected);
}

TEST(DecodeHex32, NamesTheLabelInItsErrors) {
    struct Case {
        std::string text;
        const char* message;
    };
    // Length is judged before content: "0x" plus 64 digits is 66 characters and fails on length. A
    // space plus 63 digits has the right length, so it fails on the character instead; nothing is
    // trimmed.
    const Case cases[] = {
        {std::string(63, 'a'), "block hash must be a 32-byte hexadecimal value"},
        {std::string(65, 'a'), "block hash must be a 32-byte hexadecimal value"},
        {"", "block hash must be a 32-byte hexadecimal value"},
        {"0x" + std::string(64, 'a'), "block hash must be a 32-byte hexadecimal value"},
        {std::string(62, 'a') + "g0", "block hash contains invalid hexadecimal data"},
        {" " + std::string(63, 'a'), "block hash contains invalid hexadecimal data"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_hex_32(c.text, "block hash");
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().chain(), c.message) << c.text;
    }
}

}  // namespace
}  // namespace ozra::adapters::consensus_http::explorer_records
