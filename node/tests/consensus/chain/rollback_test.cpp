// Undoing a submission whose persistence failed, after each kind of
// submission that moves the tip: a straight extension (chain_test.cpp), a
// reorganisation onto an indexed branch, and the connection of a deferred
// branch of several blocks.

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "consensus/chain.hpp"
#include "consensus/chain/chain_support.hpp"

namespace ozra::consensus {
namespace {

using testing::FixtureChainTest;
using testing::genesis_chain;
using testing::REPLAY;
using testing::submit_main;
using testing::submit_ok;

class ChainRollback : public FixtureChainTest {};

// The chain's own promises, checked from outside: the tip state is retained,
// every indexed block but the genesis hangs below an indexed parent and has
// its work, no block outweighs the tip, and nothing is indexed and deferred
// at once.
void expect_consistent(const Chain& chain) {
    ASSERT_TRUE(chain.retained_states().contains(chain.tip_hash()));
    const BigUint& tip_work = chain.block_index().at(chain.tip_hash()).work;
    for (const auto& [hash, block] : chain.block_index()) {
        if (block.parent) {
            EXPECT_TRUE(chain.block_index().contains(*block.parent)) << "height " << block.height;
        }
        EXPECT_FALSE(block.work > tip_work) << "height " << block.height;
        EXPECT_FALSE(chain.deferred_blocks().contains(hash)) << "height " << block.height;
    }
    for (const auto& [hash, state] : chain.retained_states()) {
        EXPECT_TRUE(chain.block_index().contains(hash)) << "height " << state.height;
    }
}

TEST_F(ChainRollback, AfterAReorganisationTheFormerBranchIsActiveAgain) {
    Chain chain = genesis_chain();
    const auto states = submit_main(chain, f);
    for (std::size_t i = 0; i + 1 < f.side().size(); ++i) EXPECT_FALSE(*chain.submit(f.side()[i], REPLAY));
    ASSERT_TRUE(submit_ok(chain, f.side().back()));
    ASSERT_EQ(chain.tip_hash(), f.side_tip);

    chain.rollback_submission(f.side_tip, f.main_tip);
    EXPECT_EQ(chain.tip_hash(), f.main_tip);
    EXPECT_EQ(chain.tip(), states.at(f.main_tip));
    EXPECT_EQ(chain.block(f.side_tip), nullptr);
    EXPECT_FALSE(chain.block_index().contains(f.side_tip));
    EXPECT_FALSE(chain.retained_states().contains(f.side_tip));
    // The side blocks below it came with earlier submissions and stay.
    for (std::size_t i = 0; i + 1 < f.side().size(); ++i) EXPECT_NE(chain.block(f.side()[i].header.hash()), nullptr);
    expect_consistent(chain);
    EXPECT_EQ(chain.canonical_blocks_after(f.fork_height).back()->header.hash(), f.main_tip);
    EXPECT_TRUE(chain.blocks_off_active_chain(f.main_tip).empty());

    // Offered again it is checked afresh and moves the tip as before.
    EXPECT_TRUE(submit_ok(chain, f.side().back()));
    EXPECT_EQ(chain.tip_hash(), f.side_tip);
    expect_consistent(chain);
}

TEST_F(ChainRollback, AfterADeferredBranchConnectedEveryBlockOfItGoes) {
    Chain chain = genesis_chain();
    // A live window of 2 keeps the side branch in the deferred pool until its
    // last block outweighs the tip and connects all six.
    chain.set_limits(ChainLimits{2, MIN_CHECKPOINT_SPACING, MAX_DEFERRED_BYTES});
    const auto states = submit_main(chain, f);
    for (std::size_t i = 0; i + 1 < f.side().size(); ++i) EXPECT_FALSE(*chain.submit(f.side()[i], REPLAY));
    ASSERT_EQ(chain.deferred_blocks().size(), f.side().size() - 1);
    ASSERT_TRUE(submit_ok(chain, f.side().back()));
    ASSERT_EQ(chain.tip_hash(), f.side_tip);

    chain.rollback_submission(f.side_tip, f.main_tip);
    EXPECT_EQ(chain.tip_hash(), f.main_tip);
    EXPECT_EQ(chain.tip(), states.at(f.main_tip));
    EXPECT_NE(chain.live_state(f.main_tip), nullptr);
    for (const HeartbeatBlock& b : f.side()) {
        const Hash32 hash = b.header.hash();
        EXPECT_EQ(chain.block(hash), nullptr) << "height " << b.header.height;
        EXPECT_FALSE(chain.block_index().contains(hash)) << "height " << b.header.height;
        EXPECT_FALSE(chain.retained_states().contains(hash)) << "height " << b.header.height;
    }
    expect_consistent(chain);
    EXPECT_EQ(chain.block_index().size(), f.main_length + 1);
    // Every main state is still the one it was, held or replayed.
    for (const auto& [hash, expected] : states) EXPECT_EQ(**chain.state(hash), expected);

    // The branch can come again, block by block, and connects as before.
    for (std::size_t i = 0; i + 1 < f.side().size(); ++i) EXPECT_FALSE(*chain.submit(f.side()[i], REPLAY));
    EXPECT_TRUE(submit_ok(chain, f.side().back()));
    EXPECT_EQ(chain.tip_hash(), f.side_tip);
    expect_consistent(chain);
}

TEST_F(ChainRollback, UndoesOnlyWhatTheLatestSubmissionIndexed) {
    Chain chain = genesis_chain();
    chain.set_limits(ChainLimits{2, MIN_CHECKPOINT_SPACING, MAX_DEFERRED_BYTES});
    submit_main(chain, f);
    for (const HeartbeatBlock& b : f.side()) submit_ok(chain, b);
    // A later submission that indexed nothing: the side branch's connection
    // is no longer the one a rollback undoes.
    ASSERT_FALSE(*chain.submit(f.main().back(), REPLAY));
    const Hash32 below_tip = f.side()[f.side().size() - 2].header.hash();
    chain.rollback_submission(f.side_tip, below_tip);
    EXPECT_EQ(chain.tip_hash(), below_tip);
    EXPECT_EQ(chain.block(f.side_tip), nullptr);
    for (std::size_t i = 0; i + 1 < f.side().size(); ++i) {
        EXPECT_NE(chain.block(f.side()[i].header.hash()), nullptr) << "side block " << i;
    }
    EXPECT_EQ(chain.tip().block_hash, below_tip);
}

}  // namespace
}  // namespace ozra::consensus
