#include <gtest/gtest.h>

#include <algorithm>

#include "app/consensus_node/caches.hpp"

namespace ozra::app::consensus_node {
namespace {

// A payer may send to any 32 bytes. Ten thousand owners that agree in every
// byte but the last two must still spread over the buckets: hashing the
// leading bytes would put them all in one and turn each lookup into a scan.
TEST(AddressIndex, OwnersChosenToCollideSpreadOverTheBuckets) {
    AddressSet set;
    for (unsigned i = 0; i < 10'000; ++i) {
        Hash32 owner{};
        owner.fill(0x5a);
        owner[30] = static_cast<std::uint8_t>(i >> 8);
        owner[31] = static_cast<std::uint8_t>(i);
        set.insert(owner);
    }
    ASSERT_EQ(set.size(), 10'000u);
    std::size_t largest = 0;
    for (std::size_t b = 0; b < set.bucket_count(); ++b) largest = std::max(largest, set.bucket_size(b));
    EXPECT_LE(largest, 16u);
}

}  // namespace
}  // namespace ozra::app::consensus_node
