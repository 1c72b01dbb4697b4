// The chain index on the committed fixture chains: a main chain, a heavier
// side branch forking five blocks below its top, an invalid block with
// descendants on the side branch, and (in the long fixture) a branch that is
// shorter but heavier and blocks that the submission checks refuse.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "consensus/chain.hpp"
#include "consensus/network.hpp"
#include "consensus/transition.hpp"
#include "consensus/chain/chain_support.hpp"
#include "consensus/chain/memory_archive.hpp"

namespace ozra::consensus {
namespace {

using ozra::testing::ChainFixture;
using testing::FixtureChainTest;
using testing::genesis_chain;
using testing::MemoryArchive;
using testing::REPLAY;
using testing::submit_error;
using testing::submit_main;
using testing::submit_ok;

class ChainIndex : public FixtureChainTest {};

TEST_F(ChainIndex, GenesisChainHoldsOneEntryUnderThePinnedHash) {
    Chain chain = genesis_chain();
    const Hash32& genesis = testnet_params().genesis_hash;
    EXPECT_EQ(chain.tip_hash(), genesis);
    EXPECT_EQ(chain.block_index().size(), 1u);
    EXPECT_EQ(chain.retained_states().size(), 1u);
    EXPECT_EQ(chain.block_index().at(genesis).work, BigUint(67'108'864));
    EXPECT_EQ(chain.tip().block_hash, genesis);
    EXPECT_EQ(chain.state_archive(), nullptr);
    EXPECT_TRUE(chain.deferred_blocks().empty());
    EXPECT_EQ(chain.deferred_bytes(), 0u);
    EXPECT_TRUE(chain.rejected_hashes().empty());
    EXPECT_EQ(chain.limits().live_window, 256u);
    EXPECT_EQ(chain.limits().min_checkpoint_spacing, 256u);
}

TEST_F(ChainIndex, SubmissionChecksInOrderWithTheirMessages) {
    Chain chain = genesis_chain();
    const HeartbeatBlock& first = f.main()[0];
    const HeartbeatBlock& second = f.main()[1];
    // A chain holding the parent of the wrong-target block: main up to
    // height 19, then two blocks of the heavier branch.
    Chain heavy = genesis_chain();
    for (std::size_t i = 0; i < 19; ++i) submit_ok(heavy, f.main()[i]);
    for (std::size_t i = 0; i < 2; ++i) submit_ok(heavy, lf.branch("heavier_shorter")[i]);
    const HeartbeatBlock& wrong_target = lf.branch("wrong_target")[0];
    const HeartbeatBlock& wrong_protocol = lf.branch("wrong_protocol")[0];
    ASSERT_EQ(wrong_protocol.header.protocol_version, 2);
    ASSERT_EQ(wrong_target.header.target, POW_LIMIT);
    HeartbeatBlock wrong_protocol_and_nonce = wrong_protocol;
    wrong_protocol_and_nonce.header.nonce += 1;

    HeartbeatBlock wrong_nonce = first;
    wrong_nonce.header.nonce += 1;
    HeartbeatBlock target_above_limit = first;
    target_above_limit.header.target = Hash32{0, 0, 0, 0x40};
    HeartbeatBlock split_before_activation = second;
    split_before_activation.header.reward_split.push_back(RewardShare{Hash32{}, 100});

    struct Case {
        const char* what;
        HeartbeatBlock block;
        std::uint64_t now;
        std::string expected;
        Chain* on = nullptr;  // the genesis chain when absent
    };
    const Case cases[] = {
        {"the genesis itself", *chain.block(chain.tip_hash()), REPLAY, "cannot submit a second genesis"},
        {"a block whose parent is unknown", f.main()[5], REPLAY, "unknown block parent"},
        {"a header field before activation", split_before_activation, REPLAY,
         "Stratum header fields before activation"},
        {"a hash above the target", wrong_nonce, REPLAY, "proof of work does not meet target"},
        {"a target above the limit", target_above_limit, REPLAY, "proof of work does not meet target"},
        {"a wrong protocol and a hash above the target", wrong_protocol_and_nonce, REPLAY,
         "proof of work does not meet target"},
        {"a wrong target on an unknown parent", wrong_target, REPLAY, "unknown block parent"},
        {"the limit where the rule asks for a tighter target", wrong_target, REPLAY, "incorrect ASERT target",
         &heavy},
        {"protocol version 2", wrong_protocol, REPLAY, "wrong protocol or network"},
        {"the main network's id", lf.branch("wrong_network")[0], REPLAY, "wrong protocol or network"},
        {"height 2 on the genesis", lf.branch("wrong_height")[0], REPLAY, "block is not a direct child"},
        {"a timestamp 601 s ahead", first, first.header.timestamp - 601, "timestamp outside consensus bounds"},
        {"a timestamp 600 s ahead", first, first.header.timestamp - 600, "accepted"},
        {"an indexed block again", first, REPLAY, "accepted"},
    };
    for (const Case& c : cases) {
        Chain& target_chain = c.on ? *c.on : chain;
        EXPECT_EQ(submit_error(target_chain, c.block, c.now), c.expected) << c.what;
        // Refusals before indexing are not remembered: offered again, the
        // same check answers.
        EXPECT_TRUE(target_chain.rejected_hashes().empty()) << c.what;
        EXPECT_EQ(submit_error(target_chain, c.block, c.now), c.expected) << c.what << ", again";
    }
    EXPECT_EQ(heavy.tip_hash(), lf.branch("heavier_shorter")[1].header.hash());
    auto again = chain.submit(first, REPLAY);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(chain.block_index().size(), 2u);
}

TEST_F(ChainIndex, ShorterHeavierBranchWinsOverLongerLighterOne) {
    const auto heavy = lf.branch("heavier_shorter");
    ASSERT_EQ(heavy.size(), 11u);
    ASSERT_EQ(heavy[0].header.parent, f.main()[18].header.hash());
    // Fast blocks tighten the target from the second block on.
    EXPECT_EQ(heavy[0].header.target, POW_LIMIT);
    for (std::size_t i = 1; i < heavy.size(); ++i) {
        EXPECT_LT(heavy[i].header.target, heavy[i - 1].header.target) << "block " << i;
    }
    const Hash32 heavy_tip = heavy.back().header.hash();

    // After main and side (the active tip at height 31), the heavy branch
    // takes the tip with its eleventh block, at height 30.
    Chain chain = genesis_chain();
    submit_main(chain, f);
    for (const HeartbeatBlock& b : f.side()) submit_ok(chain, b);
    ASSERT_EQ(chain.tip_hash(), f.side_tip);
    for (std::size_t i = 0; i + 1 < heavy.size(); ++i) {
        auto r = chain.submit(heavy[i], REPLAY);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_FALSE(*r) << "heavy block " << i;
    }
    EXPECT_LT(chain.block_index().at(heavy[9].header.hash()).work, chain.block_index().at(f.side_tip).work);
    EXPECT_TRUE(submit_ok(chain, heavy.back()));
    EXPECT_EQ(chain.tip_hash(), heavy_tip);
    EXPECT_EQ(chain.tip().height, 30u);
    EXPECT_GT(chain.block_index().at(heavy_tip).work, chain.block_index().at(f.side_tip).work);
    // Twelve blocks left the active chain: main 20 to 25, then side 26 to 31.
    auto off = chain.blocks_off_active_chain(f.side_tip);
    ASSERT_EQ(off.size(), 12u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(*off[i], f.main()[19 + i]);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(*off[6 + i], f.side()[i]);

    // The other order: the longer branches arrive later and never take the tip.
    Chain reverse = genesis_chain();
    for (std::size_t i = 0; i < 19; ++i) submit_ok(reverse, f.main()[i]);
    for (const HeartbeatBlock& b : heavy) submit_ok(reverse, b);
    for (std::size_t i = 19; i < f.main().size(); ++i) EXPECT_FALSE(*reverse.submit(f.main()[i], REPLAY));
    for (const HeartbeatBlock& b : f.side()) EXPECT_FALSE(*reverse.submit(b, REPLAY));
    EXPECT_EQ(reverse.tip_hash(), heavy_tip);
}

TEST_F(ChainIndex, ForkChoiceFollowsStrictlyGreaterWork) {
    Chain chain = genesis_chain();
    submit_main(chain, f);
    EXPECT_EQ(chain.tip_hash(), f.main_tip);

    // The side branch reaches equal work at the main tip's height: it is
    // indexed but the first branch stays active.
    for (std::size_t i = 0; i + 1 < f.side().size(); ++i) {
        auto r = chain.submit(f.side()[i], REPLAY);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_FALSE(*r) << "side block " << i;
        EXPECT_EQ(chain.tip_hash(), f.main_tip);
    }
    EXPECT_EQ(chain.block_index().at(f.side()[f.side().size() - 2].header.hash()).work, chain.tip().work);
    // One block more moves the tip.
    auto r = chain.submit(f.side().back(), REPLAY);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(chain.tip_hash(), f.side_tip);
    EXPECT_EQ(chain.tip().height, f.fork_height + f.side_length);

    // The abandoned blocks, oldest first; none for the current tip.
    auto off = chain.blocks_off_active_chain(f.main_tip);
    ASSERT_EQ(off.size(), f.main_length - f.fork_height);
    for (std::size_t i = 0; i < off.size(); ++i) EXPECT_EQ(*off[i], f.main()[f.fork_height + i]);
    EXPECT_TRUE(chain.blocks_off_active_chain(f.side_tip).empty());
    EXPECT_TRUE(chain.blocks_off_active_chain(f.main()[2].header.hash()).empty());
}

TEST_F(ChainIndex, CanonicalBlocksAfterAHeight) {
    Chain chain = genesis_chain();
    submit_main(chain, f);
    for (const HeartbeatBlock& b : f.side()) submit_ok(chain, b);

    auto all = chain.canonical_blocks_after(std::nullopt);
    ASSERT_EQ(all.size(), f.fork_height + f.side_length + 1);
    EXPECT_EQ(all.front()->header.height, 0u);
    EXPECT_EQ(all.back()->header.hash(), f.side_tip);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->header.height, i);
    EXPECT_TRUE(chain.canonical_blocks_after(chain.tip().height).empty());
    auto above = chain.canonical_blocks_after(f.fork_height);
    ASSERT_EQ(above.size(), f.side_length);
    EXPECT_EQ(*above.front(), f.side()[0]);
}

TEST_F(ChainIndex, BlockFailingTheTransitionIsRememberedAsRejected) {
    Chain chain = genesis_chain();
    submit_main(chain, f);
    submit_ok(chain, f.side()[0]);
    const HeartbeatBlock& invalid = f.invalid_branch()[0];
    const std::string failure = submit_error(chain, invalid);
    EXPECT_EQ(failure, "invalid post-state root");
    EXPECT_TRUE(chain.rejected_hashes().contains(f.invalid_block));
    EXPECT_EQ(submit_error(chain, invalid), "block was already rejected");
    EXPECT_EQ(submit_error(chain, f.invalid_branch()[1]), "unknown block parent");
    EXPECT_EQ(chain.block(f.invalid_block), nullptr);

    // The memory holds 1024 hashes; the next rejection forgets all of them.
    Hash32 filler{};
    while (chain.rejected_hashes().size() < MAX_REJECTED_HASHES) {
        filler[0]++;
        if (filler[0] == 0) filler[1]++;
        chain.remember_rejected(filler);
    }
    EXPECT_TRUE(chain.rejected_hashes().contains(f.invalid_block));
    chain.remember_rejected(Hash32{0xee});
    EXPECT_EQ(chain.rejected_hashes().size(), 1u);
    EXPECT_EQ(submit_error(chain, invalid), failure);
}

TEST_F(ChainIndex, DeferredBranchConnectsWhenItOutweighsTheTip) {
    Chain chain = genesis_chain();
    // A live window of 2 puts the fork block's state out of reach.
    chain.set_limits(ChainLimits{2, MIN_CHECKPOINT_SPACING, MAX_DEFERRED_BYTES});
    submit_main(chain, f);

    std::uint64_t pooled = 0;
    for (std::size_t i = 0; i + 1 < f.side().size(); ++i) {
        const HeartbeatBlock& b = f.side()[i];
        auto r = chain.submit(b, REPLAY);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_FALSE(*r);
        const Hash32 hash = b.header.hash();
        EXPECT_TRUE(chain.deferred_blocks().contains(hash));
        EXPECT_EQ(chain.block(hash), nullptr);
        ASSERT_TRUE(chain.knows(hash));
        pooled += deferred_size(b);
        EXPECT_EQ(chain.deferred_bytes(), pooled);
        // Offered again it answers false and changes nothing.
        auto again = chain.submit(b, REPLAY);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        EXPECT_EQ(chain.deferred_bytes(), pooled);
    }
    auto r = chain.submit(f.side().back(), REPLAY);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_EQ(chain.tip_hash(), f.side_tip);
    EXPECT_TRUE(chain.deferred_blocks().empty());
    EXPECT_EQ(chain.deferred_bytes(), 0u);
    for (const HeartbeatBlock& b : f.side()) EXPECT_NE(chain.block(b.header.hash()), nullptr);
}

TEST_F(ChainIndex, DeferredPoolIsEmptiedOneByteOverItsBound) {
    std::uint64_t waiting = 0;
    for (std::size_t i = 0; i + 1 < f.side().size(); ++i) waiting += deferred_size(f.side()[i]);
    for (std::uint64_t bound : {waiting, waiting - 1}) {
        Chain chain = genesis_chain();
        chain.set_limits(ChainLimits{2, MIN_CHECKPOINT_SPACING, bound});
        submit_main(chain, f);
        for (std::size_t i = 0; i + 1 < f.side().size(); ++i) {
            auto r = chain.submit(f.side()[i], REPLAY);
            ASSERT_TRUE(r) << r.error().to_string();
        }
        if (bound == waiting) {
            EXPECT_EQ(chain.deferred_bytes(), bound);
            EXPECT_EQ(chain.deferred_blocks().size(), f.side().size() - 1);
            EXPECT_TRUE(*chain.submit(f.side().back(), REPLAY));
        } else {
            // The newest block went with the rest; nothing is remembered.
            EXPECT_EQ(chain.deferred_bytes(), 0u);
            EXPECT_TRUE(chain.deferred_blocks().empty());
            EXPECT_TRUE(chain.rejected_hashes().empty());
            EXPECT_EQ(submit_error(chain, f.side().back()), "unknown block parent");
        }
    }
}

TEST_F(ChainIndex, DeferredBranchWithAnInvalidMiddleBlock) {
    Chain chain = genesis_chain();
    chain.set_limits(ChainLimits{2, MIN_CHECKPOINT_SPACING, MAX_DEFERRED_BYTES});
    submit_main(chain, f);
    ASSERT_FALSE(*chain.submit(f.side()[0], REPLAY));
    // The branch waits in the pool until a block of it outweighs the tip.
    std::size_t i = 0;
    for (const auto branch = f.invalid_branch(); branch[i].header.height <= f.main_length; ++i) {
        auto r = chain.submit(branch[i], REPLAY);
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
        EXPECT_FALSE(*r);
    }
    // Then the block below the invalid one is indexed, the invalid one is
    // remembered and the pool is emptied.
    EXPECT_EQ(submit_error(chain, f.invalid_branch()[i]), "invalid post-state root");
    EXPECT_NE(chain.block(f.side()[0].header.hash()), nullptr);
    EXPECT_TRUE(chain.rejected_hashes().contains(f.invalid_block));
    EXPECT_TRUE(chain.deferred_blocks().empty());
    EXPECT_EQ(chain.deferred_bytes(), 0u);
    EXPECT_EQ(chain.tip_hash(), f.main_tip);
}

TEST_F(ChainIndex, PrunedStatesReplayFromRetainedOrArchivedAncestors) {
    for (bool with_archive : {false, true}) {
        Chain chain = genesis_chain();
        chain.set_limits(ChainLimits{4, 4, MAX_DEFERRED_BYTES});
        auto archive = std::make_shared<MemoryArchive>();
        if (with_archive) chain.set_state_archive(archive);
        const auto states = submit_main(chain, f);

        const std::uint64_t tip = chain.tip().height;
        for (const auto& [hash, state] : chain.retained_states()) {
            const std::uint64_t h = state.height;
            const bool live = h + 4 >= tip - 1;  // pruned last at the tip's parent height
            if (with_archive) {
                EXPECT_TRUE(h == 0 || live) << "height " << h;
            } else {
                EXPECT_TRUE(h == 0 || live || is_checkpoint_height(tip - 1, h, 4)) << "height " << h;
            }
        }
        if (with_archive) {
            EXPECT_GT(archive->puts, 0);
            EXPECT_GT(archive->retains, 0);
            EXPECT_FALSE(archive->retain_without_put);
            for (const auto& [hash, state] : archive->states) EXPECT_TRUE(is_checkpoint_height(tip - 1, state.height, 4));
        }
        // By hand, for the last pruning at height 29 with window and spacing
        // 4: the live heights are 25 and up; below them 24 (distance 5,
        // spacing 4) and 16 (distance 13, spacing 8) are checkpoints; 20
        // (distance 9, spacing 8), 12 and 8 were checkpoints of earlier tips
        // and were dropped on the way. Without an archive the checkpoints
        // stay in memory; with one they live in the archive only.
        std::set<std::uint64_t> retained_heights;
        for (const auto& [hash, state] : chain.retained_states()) retained_heights.insert(state.height);
        std::set<std::uint64_t> archived_heights;
        for (const auto& [hash, state] : archive->states) archived_heights.insert(state.height);
        if (with_archive) {
            EXPECT_EQ(retained_heights, (std::set<std::uint64_t>{0, 25, 26, 27, 28, 29, 30}));
            EXPECT_EQ(archived_heights, (std::set<std::uint64_t>{16, 24}));
        } else {
            EXPECT_EQ(retained_heights, (std::set<std::uint64_t>{0, 16, 24, 25, 26, 27, 28, 29, 30}));
            EXPECT_TRUE(archived_heights.empty());
            for (const auto& [hash, state] : chain.retained_states()) {
                EXPECT_EQ(state, states.at(hash)) << "height " << state.height;
            }
        }
        // Every state is the one the chain had when it indexed the block.
        for (const auto& [hash, expected] : states) {
            auto s = chain.state(hash);
            ASSERT_TRUE(s) << "height " << expected.height;
            EXPECT_EQ(**s, expected) << "height " << expected.height;
        }
        if (with_archive) {
            EXPECT_GT(archive->gets, 0);
            // Damaged archive entries are ignored: the walk goes further back.
            archive->damage = true;
            for (const auto& [hash, expected] : states) EXPECT_EQ(**chain.state(hash), expected);
        }
    }
}

TEST_F(ChainIndex, RollbackForgetsTheBlockAndKeepsAUsableTip) {
    Chain chain = genesis_chain();
    chain.set_limits(ChainLimits{4, 4, MAX_DEFERRED_BYTES});
    const auto states = submit_main(chain, f);

    // A submission that moved the tip, undone.
    Chain moved = genesis_chain();
    for (std::size_t i = 0; i + 1 < f.main().size(); ++i) submit_ok(moved, f.main()[i]);
    const Hash32 before = moved.tip_hash();
    ASSERT_TRUE(submit_ok(moved, f.main().back()));
    moved.rollback_submission(f.main_tip, before);
    EXPECT_EQ(moved.tip_hash(), before);
    EXPECT_EQ(moved.block(f.main_tip), nullptr);
    EXPECT_FALSE(moved.block_index().contains(f.main_tip));
    EXPECT_EQ(moved.tip(), states.at(before));
    EXPECT_TRUE(submit_ok(moved, f.main().back()));  // checked afresh

    // A restored tip whose state was pruned gets it back.
    const Hash32 old = f.main()[10].header.hash();
    ASSERT_FALSE(chain.retained_states().contains(old));
    chain.rollback_submission(f.main_tip, old);
    EXPECT_EQ(chain.tip_hash(), old);
    ASSERT_TRUE(chain.retained_states().contains(old));
    EXPECT_EQ(chain.tip(), states.at(old));
    EXPECT_NE(chain.live_state(old), nullptr);
}

}  // namespace
}  // namespace ozra::consensus
