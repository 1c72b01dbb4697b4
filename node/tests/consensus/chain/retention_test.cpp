#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/retention.hpp"

namespace ozra::consensus {
namespace {

std::vector<std::uint64_t> checkpoints_below(std::uint64_t tip) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t h = 0; h < tip; ++h) {
        if (is_checkpoint_height(tip, h)) out.push_back(h);
    }
    return out;
}

TEST(CheckpointHeights, OnePerDoublingOfTheDistanceBelowTheTip) {
    struct Case {
        std::uint64_t tip;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {10'000, {0, 4096, 6144, 8192, 9216, 9728, 9984}},
        {1'000, {0, 512, 768}},
        {256, {0}},
        {257, {0, 256}},
        {0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(checkpoints_below(c.tip), c.expected) << "tip " << c.tip;
}

TEST(CheckpointHeights, AtAndAboveTheTipEveryMultipleOf256) {
    EXPECT_TRUE(is_checkpoint_height(10'000, 10'240));
    EXPECT_TRUE(is_checkpoint_height(10'240, 10'240));
    EXPECT_FALSE(is_checkpoint_height(10'000, 10'001));
    EXPECT_TRUE(is_checkpoint_height(5, 0));
    // The minimum spacing is a parameter of the rule.
    EXPECT_TRUE(is_checkpoint_height(100, 96, 4));
    EXPECT_FALSE(is_checkpoint_height(100, 98, 4));
}

}  // namespace
}  // namespace ozra::consensus
