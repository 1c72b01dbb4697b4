// The chain index lets go of the old blocks of its active chain once its
// store holds them, and reads them back from there: every answer must stay
// the one a chain holding every block gives, through a reorganisation deeper
// than the live window too, whose save writes over the rows of let-go blocks.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "consensus/chain.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"
#include "consensus_store/same_index.hpp"

namespace ozra::adapters::consensus_store {
namespace {

namespace fs = std::filesystem;
using consensus::BlockRef;
using consensus::Chain;
using consensus::ChainLimits;
using consensus::HeartbeatBlock;
using test::TempDir;

using ozra::testing::NO_CLOCK;

// Heights of the indexed blocks the chain no longer holds.
std::vector<std::uint64_t> let_go(const Chain& chain) {
    std::vector<std::uint64_t> heights;
    for (const auto& [hash, entry] : chain.block_index())
        if (!entry.body) heights.push_back(entry.height);
    std::sort(heights.begin(), heights.end());
    return heights;
}

std::vector<std::uint64_t> heights_from(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> heights;
    for (std::uint64_t h = first; h <= last; ++h) heights.push_back(h);
    return heights;
}

void expect_blocks(const Chain& chain, std::span<const HeartbeatBlock> blocks) {
    for (const HeartbeatBlock& block : blocks) {
        const BlockRef got = chain.block(block.header.hash());
        ASSERT_NE(got, nullptr) << "height " << block.header.height;
        EXPECT_TRUE(*got == block) << "height " << block.header.height;
    }
}

TEST(ReleasedBlocks, ALoadedChainLetsGoOfItsOldBlocksAndAnswersAsOneHoldingThem) {
    const auto& fixture = ozra::testing::long_chain_fixture();
    TempDir dir;
    {
        const ConsensusChainStore store = ConsensusChainStore::open(dir / "chain.sqlite3").value();
        Chain chain = store.new_chain().value();
        for (const HeartbeatBlock& block : fixture.blocks)
            (void)chain.submit(block, NO_CLOCK);
        ASSERT_TRUE(store.save(chain));
    }
    const ConsensusChainStore store = ConsensusChainStore::open(dir / "chain.sqlite3").value();
    const Chain holding = store.load().value().value();
    Chain released = store.load().value().value();
    released.release_stored_bodies();

    // Tip 320: the blocks below the live window's floor at 64 go, but the
    // genesis and the blocks whose states the chain keeps.
    const std::uint64_t tip = released.tip().height;
    ASSERT_EQ(tip, 320u);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t h = 1; h < tip - consensus::LIVE_WINDOW; ++h) expected.push_back(h);
    std::erase_if(expected, [&](std::uint64_t h) {
        for (const auto& [hash, state] : released.retained_states())
            if (state.height == h) return true;
        return false;
    });
    EXPECT_EQ(let_go(released), expected);
    EXPECT_TRUE(let_go(holding).empty());

    expect_same_index(released, holding);
    const auto all = released.canonical_blocks_after(std::nullopt);
    const auto held = holding.canonical_blocks_after(std::nullopt);
    ASSERT_EQ(all.size(), held.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(*all[i] == *held[i]) << "height " << i;
    // States of let-go blocks are replayed from the blocks read back.
    for (const std::uint64_t h : {std::uint64_t{1}, std::uint64_t{40}, std::uint64_t{63}}) {
        const auto state = released.state(all[h]->header.hash());
        const auto expected_state = holding.state(all[h]->header.hash());
        ASSERT_TRUE(state && expected_state) << "height " << h;
        EXPECT_TRUE(state->get() == expected_state->get()) << "height " << h;
    }
    // A second call finds nothing more to let go.
    released.release_stored_bodies();
    EXPECT_EQ(let_go(released), expected);
}

TEST(ReleasedBlocks, AReorganisationBelowTheWindowTakesTheLeftBlocksBackBeforeTheirRowsGo) {
    const auto& f = ozra::testing::chain_fixture();
    ASSERT_EQ(f.main_length, 30u);
    ASSERT_EQ(f.fork_height, 25u);
    TempDir dir;
    const ConsensusChainStore store = ConsensusChainStore::open(dir / "chain.sqlite3").value();
    Chain chain = store.new_chain().value();
    ChainLimits limits;
    limits.live_window = 2;
    limits.min_checkpoint_spacing = 4;
    chain.set_limits(limits);
    // As the node does: a save after each block that moves the tip, then the
    // stored blocks go.
    auto submit_all = [&](std::span<const HeartbeatBlock> blocks) {
        for (const HeartbeatBlock& block : blocks) {
            auto moved = chain.submit(block, NO_CLOCK);
            ASSERT_TRUE(moved) << moved.error().to_string();
            if (!*moved) continue;
            ASSERT_TRUE(store.save(chain));
            chain.release_stored_bodies();
        }
    };
    submit_all(f.main());
    ASSERT_EQ(chain.tip_hash(), f.main_tip);
    std::vector<std::uint64_t> expected = heights_from(1, 27);
    std::erase_if(expected, [&](std::uint64_t h) {
        for (const auto& [hash, state] : chain.retained_states())
            if (state.height == h) return true;
        return false;
    });
    EXPECT_EQ(let_go(chain), expected);

    // The side branch forks at 25, below the window: it waits in the pool
    // until it outweighs the main chain, then connects from the archive over
    // blocks read back, and main's let-go blocks 26 and 27 are held again.
    submit_all(f.side());
    ASSERT_EQ(chain.tip_hash(), f.side_tip);
    const auto left = chain.blocks_off_active_chain(f.main_tip);
    ASSERT_EQ(left.size(), 5u);
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_TRUE(*left[i] == f.main()[25 + i]) << "height " << 26 + i;
    expect_blocks(chain, f.main());
    expect_blocks(chain, f.side());

    // The same chain, never let go of a block and without a store.
    Chain reference = Chain::from_genesis().value();
    reference.set_limits(limits);
    for (const HeartbeatBlock& block : f.main()) ASSERT_TRUE(reference.submit(block, NO_CLOCK));
    for (const HeartbeatBlock& block : f.side()) ASSERT_TRUE(reference.submit(block, NO_CLOCK));
    EXPECT_EQ(chain.tip(), reference.tip());
    for (const HeartbeatBlock& block : f.main()) {
        const auto state = chain.state(block.header.hash());
        const auto expected_state = reference.state(block.header.hash());
        ASSERT_TRUE(state && expected_state) << "height " << block.header.height;
        EXPECT_TRUE(state->get() == expected_state->get()) << "height " << block.header.height;
    }
}

}  // namespace
}  // namespace ozra::adapters::consensus_store
