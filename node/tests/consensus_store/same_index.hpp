/*
 * Compares two chains through gtest checks: first the tip, then the block index entry by entry
 * with the block behind each entry, then the retained states, deferred blocks and rejected hashes.
 * The EXPECT checks report a difference and go on, while a mismatched hash or an absent block ends
 * the function at once.
 */
#pragma once
// The comparison of a resumed chain with the replayed one.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "consensus/chain.hpp"

namespace ozra::adapters::consensus_store {

// Everything the chain index holds after a load, field by field.
inline void expect_same_index(const consensus::Chain& resumed, const consensus::Chain& replayed) {
    EXPECT_EQ(resumed.tip_hash(), replayed.tip_hash());
    EXPECT_EQ(resumed.block_index().size(), replayed.block_index().size());
    auto r = replayed.block_index().begin();
    for (const auto& [hash, entry] : resumed.block_index()) {
        // The size check above does not stop the function, so a shorter replayed index has to end
        // the walk before r is dereferenced at its end.
        if (r == replayed.block_index().end()) break;
        const auto& [replayed_hash, replayed_entry] = *r++;
        // Entries are paired by position, so once the hashes part, the fields below would belong
        // to different blocks.
        ASSERT_EQ(hash, replayed_hash) << "height " << entry.height;
        EXPECT_EQ(entry.work, replayed_entry.work) << "cumulative work differs at " << entry.height;
        EXPECT_EQ(entry.height, replayed_entry.height);
        EXPECT_EQ(entry.timestamp, replayed_entry.timestamp) << "height " << entry.height;
        EXPECT_EQ(entry.target, replayed_entry.target) << "height " << entry.height;
        EXPECT_EQ(entry.parent, replayed_entry.parent) << "height " << entry.height;
        const consensus::BlockRef block = resumed.block(hash);
        const consensus::BlockRef replayed_block = replayed.block(hash);
        ASSERT_TRUE(block && replayed_block) << "height " << entry.height;
        EXPECT_TRUE(*block == *replayed_block) << "block differs at " << entry.height;
    }
    // Heights go first because gtest can print both lists, while the whole-state check below
    // yields only true or false.
    std::vector<std::uint64_t> resumed_heights, replayed_heights;
    for (const auto& [hash, state] : resumed.retained_states()) resumed_heights.push_back(state.height);
    for (const auto& [hash, state] : replayed.retained_states()) replayed_heights.push_back(state.height);
    EXPECT_EQ(resumed_heights, replayed_heights);
    EXPECT_TRUE(resumed.retained_states() == replayed.retained_states()) << "retained states differ";
    EXPECT_TRUE(resumed.deferred_blocks().empty());
    EXPECT_TRUE(replayed.deferred_blocks().empty());
    EXPECT_EQ(resumed.rejected_hashes(), replayed.rejected_hashes());
    EXPECT_EQ(resumed.tip(), replayed.tip());
}

}  // namespace ozra::adapters::consensus_store
