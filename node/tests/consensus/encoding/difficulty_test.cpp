/*
 * Pins the retargeting arithmetic to exact 256-bit results, then checks the state lookup that
 * feeds it. The table calls next_target directly with a parent target and two timestamps. The
 * second test goes through expected_target, which takes those inputs from a ConsensusState and
 * accepts a request just for the height after the state's own.
 */
#include "consensus/difficulty.hpp"

#include "consensus/encoding/golden.hpp"

namespace ozra::consensus::encoding_test {
namespace {

// A 256-bit number from hexadecimal digits, zero bytes in front.
Hash32 num(std::string_view digits) {
    // Takes at most 64 digits, because the subtraction is unsigned. "3" becomes 63 zeros and a 3,
    // so the value sits in the last byte.
    std::string padded(64 - digits.size(), '0');
    padded += digits;
    return *hash_from_hex(padded);
}


TEST(Difficulty, AsertTable) {
    // Expected values computed independently with exact integer arithmetic.
    const std::string two_200 = "1" + std::string(50, '0');
    const std::string limit = "3f" + std::string(56, 'f');
    struct Case {
        const char* what;
        std::string parent_target;
        std::optional<std::uint64_t> grandparent;
        std::uint64_t parent;
        std::string expected;
    };
    // Results follow target * 2^((gap - 60) / 3600), where gap is parent minus grandparent in
    // seconds, rounded down and held between 1 and the limit. A gap of 3660 gives exponent 1, so
    // 2^200 becomes 2^201; a gap of -3540 gives exponent -1 and 2^199.
    const Case cases[] = {
        {"ideal spacing keeps the target", two_200, 0, 60, two_200},
        {"one half-life late doubles", two_200, 0, 3660, "2" + std::string(50, '0')},
        {"one half-life early halves", two_200, 3540, 0, "8" + std::string(49, '0')},
        {"zero gap lowers a little", two_200, 60, 60, "fd118" + std::string(45, '0')},
        {"120 s raises a little", two_200, 0, 120, "102fc" + std::string(46, '0')},
        {"gap -1 rounds the exponent toward minus infinity", two_200, 1, 0, "fd05" + std::string(46, '0')},
        {"gap -100", two_200, 100, 0, "f84" + std::string(47, '0')},
        {"half-life plus one second", two_200, 0, 3661, "2001a" + std::string(46, '0')},
        {"small target", "3", 0, 0, "2"},
        {"target 1 with zero gap would be 0 and is 1", "1", 0, 0, "1"},
        {"very long gap saturates at the limit", two_200, 0, MAX_U64, limit},
        {"enormous negative gap gives 1", two_200, MAX_U64, 0, "1"},
        {"a product past the integer width saturates", std::string(64, 'f'), 0, 61, limit},
        {"the limit stays the limit", limit, 0, 61, limit},
        {"a tiny target grows by 200 half-lives", "5", 0, 720'000, "4f1578" + std::string(45, '0')},
        {"no grandparent keeps the target", two_200, std::nullopt, 12345, two_200},
        {"no grandparent keeps even a target above the limit", std::string(64, 'f'), std::nullopt, 0,
         std::string(64, 'f')},
        {"negative gap below one half-life", "2000000000000000000000000000000000000000000000000000003039", 7, 6,
         "1fa0a00000000000000000000000000000000000000000000000002fa9"},
    };
    for (const Case& c : cases) {
        auto got = next_target(num(c.parent_target), c.grandparent, c.parent);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(hex(*got), hex(num(c.expected))) << c.what;
    }
}

TEST(Difficulty, ExpectedTargetForChild) {
    ConsensusState state;
    state.height = 7;
    state.target = num("1" + std::string(50, '0'));

    // No timestamps are set yet. Heights 7 and 9 still report the height error, so the height is
    // checked before the timestamps.
    EXPECT_EQ(expected_target(state, 8).error(), ConsensusError::invalid("missing target context"));
    EXPECT_EQ(expected_target(state, 7).error(), ConsensusError::invalid("target requested for non-child height"));
    EXPECT_EQ(expected_target(state, 9).error(), ConsensusError::invalid("target requested for non-child height"));

    // One kept timestamp (the genesis state): the target is kept.
    state.recent_timestamps = {1000};
    EXPECT_EQ(*expected_target(state, 8), state.target);

    // Otherwise the last two timestamps are grandparent and parent.
    state.recent_timestamps = {5, 1000, 4660};
    // The gap is 4660 - 1000 = 3660, one half-life over the ideal 60, so the target doubles. The
    // leading 5 must not be used.
    EXPECT_EQ(hex(*expected_target(state, 8)), hex(num("2" + std::string(50, '0'))));

    state.height = MAX_U64;
    // The child height would overflow. Height 0 is what a wrapped addition would give, so it must
    // fail rather than match.
    EXPECT_TRUE(expected_target(state, 0).error().is_arithmetic());
}

}  // namespace
}  // namespace ozra::consensus::encoding_test
