/*
 * Runs one table of operand pairs through the checked and the saturating form of each operation,
 * so both meet the same edges of the 64-bit range. Where the checked form has no value, the
 * saturating one stops at zero or at the maximum.
 */
#include "base/checked_math.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace ozra {
namespace {

constexpr std::uint64_t MAX = UINT64_MAX;

TEST(CheckedMath, EdgesOfTheRange) {
    struct Case {
        std::uint64_t a, b;
        std::optional<std::uint64_t> add, sub, mul;
        std::uint64_t sat_add, sat_sub, sat_mul;
    };
    // The last two rows straddle the product limit: 2^32 * 2^32 is 2^64 and overflows, while (2^32
    // - 1) * (2^32 + 1) is 2^64 - 1, exactly MAX.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {MAX, 0, MAX, MAX, 0, MAX, MAX, 0},
        {MAX, 1, std::nullopt, MAX - 1, MAX, MAX, MAX - 1, MAX},
        {MAX - 1, 1, MAX, MAX - 2, MAX - 1, MAX, MAX - 2, MAX - 1},
        {1, 2, 3, std::nullopt, 2, 3, 0, 2},
        {1ULL << 32, 1ULL << 32, 1ULL << 33, 0, std::nullopt, 1ULL << 33, 0, MAX},
        {(1ULL << 32) - 1, (1ULL << 32) + 1, 1ULL << 33, std::nullopt, MAX, 1ULL << 33, 0, MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " , " << c.b);
        EXPECT_EQ(checked_add(c.a, c.b), c.add);
        EXPECT_EQ(checked_sub(c.a, c.b), c.sub);
        EXPECT_EQ(checked_mul(c.a, c.b), c.mul);
        EXPECT_EQ(saturating_add(c.a, c.b), c.sat_add);
        EXPECT_EQ(saturating_sub(c.a, c.b), c.sat_sub);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.sat_mul);
    }
}

TEST(CheckedMath, AddIntoLeavesTheAccumulatorOnOverflow) {
    // Adding 5 lands exactly on MAX and succeeds, so the smallest further step must fail.
    std::uint64_t acc = MAX - 5;
    EXPECT_TRUE(add_into(acc, 5));
    EXPECT_EQ(acc, MAX);
    EXPECT_FALSE(add_into(acc, 1));
    EXPECT_EQ(acc, MAX);
}

}  // namespace
}  // namespace ozra
