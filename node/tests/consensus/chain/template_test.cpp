// Block templates against the fixture chain, and the entry checks of the
// multi-threaded search. Nothing here mines at the real target.

#include <atomic>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "consensus/chain.hpp"
#include "consensus/block_template.hpp"
#include "consensus/chain/chain_support.hpp"
#include "consensus/network.hpp"
#include "consensus/transition.hpp"
#include "support/chain_fixture.hpp"
#include "support/filled.hpp"
#include "support/network_select.hpp"

namespace ozra::consensus {
namespace {

using ozra::testing::chain_fixture;
using ozra::test::filled;

using testing::REPLAY;

TEST(BlockTemplate, EqualsEveryMinedFixtureBlockButItsNonce) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    const auto& f = chain_fixture();
    Chain chain = std::move(Chain::from_genesis()).value();
    for (const HeartbeatBlock& mined : f.main()) {
        const ConsensusState parent = chain.tip();
        auto block = child_template(parent, mined.header.timestamp, mined.header.miner_public_key, {}, mined.tickets,
                                    mined.sidecar);
        ASSERT_TRUE(block) << block.error().to_string();
        EXPECT_EQ(block->header.nonce, 0u);
        EXPECT_EQ(block->header.extranonce, 0u);
        block->header.nonce = mined.header.nonce;
        EXPECT_EQ(*block, mined) << "height " << mined.header.height;
        // The mined block is what the template promised: it applies to the
        // parent state with exactly the committed root.
        auto child = apply_block(parent, mined, REPLAY);
        ASSERT_TRUE(child) << child.error().to_string();
        EXPECT_EQ(child->state_root(), mined.header.post_state_root);
        ASSERT_TRUE(chain.submit(mined, REPLAY));
        EXPECT_EQ(chain.tip(), *child);
    }
}

TEST(BlockTemplate, RefusesWhatAReceivedBlockWouldFail) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    Chain chain = std::move(Chain::from_genesis()).value();
    const ConsensusState genesis = chain.tip();
    const std::uint64_t ts = genesis.block_timestamp + 60;

    ConsensusState no_timestamps = genesis;
    no_timestamps.recent_timestamps.clear();
    EXPECT_EQ(child_template(no_timestamps, ts, Hash32{}, {}, {}, std::nullopt).error().to_string(),
              "missing target context");
    EXPECT_EQ(child_template(genesis, ts, Hash32{}, {RewardShare{Hash32{}, 1}}, {}, std::nullopt).error().to_string(),
              "Stratum header fields before activation");
    ConsensusState last = genesis;
    last.height = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(child_template(last, ts, Hash32{}, {}, {}, std::nullopt).error().is_arithmetic());
}

// Templates made together for several reward splits must each be what the
// template of that split alone is, block or error: on the long fixture's
// blocks around the Stratum activation (tickets, Ledger blocks, a split
// refused below the activation), with splits that pay one share, two, all of
// it, none, and ones the header checks refuse; and with a sidecar that the
// shared transition refuses, so that every split gets that error.
TEST(BlockTemplate, TemplatesMadeTogetherEqualEachMadeAlone) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    const auto& lf = ozra::testing::long_chain_fixture();
    Chain chain = std::move(Chain::from_genesis()).value();
    for (const HeartbeatBlock& b : lf.blocks) (void)chain.submit(b, REPLAY);
    const auto era = lf.branch("stratum_era");
    const Hash32 a = filled(0x11), b = filled(0x22);
    const std::vector<std::vector<RewardShare>> splits{
        {},
        {{a, 10000}},
        {{a, 9750}},
        {{a, 2500}, {b, 2500}},
        {{b, 9750}},
        {{a, 6000}, {b, 6000}},  // more than the whole
        {{b, 1}, {a, 1}},        // addresses out of order
        {{a, 9750}},
    };
    // Templates whose payouts differ, so that their roots share only a prefix.
    std::size_t compared = 0, built = 0, with_payout_split = 0, differing_roots = 0;
    const auto compare = [&](const ConsensusState& parent, const HeartbeatBlock& mined,
                             const std::optional<Sidecar>& sidecar) {
        SCOPED_TRACE(::testing::Message() << "height " << mined.header.height);
        const auto together = child_templates(parent, mined.header.timestamp, mined.header.miner_public_key, splits,
                                              mined.tickets, sidecar, 3);
        ASSERT_EQ(together.size(), splits.size());
        for (std::size_t i = 0; i < splits.size(); ++i) {
            const auto alone = child_template(parent, mined.header.timestamp, mined.header.miner_public_key,
                                              splits[i], mined.tickets, sidecar);
            ASSERT_EQ(static_cast<bool>(together[i]), static_cast<bool>(alone)) << "split " << i;
            ++compared;
            if (!alone) {
                EXPECT_EQ(together[i].error().to_string(), alone.error().to_string()) << "split " << i;
                continue;
            }
            EXPECT_EQ(*together[i], *alone) << "split " << i;
            ++built;
            with_payout_split += splits[i].empty() ? 0 : 1;
        }
        if (together[1] && together[4] &&
            together[1]->header.post_state_root != together[4]->header.post_state_root) {
            ++differing_roots;
        }
    };
    for (std::size_t k = era.size() - 9; k < era.size(); ++k) {
        const auto parent = chain.state(*era[k].header.parent);
        ASSERT_TRUE(parent);
        compare(**parent, era[k], era[k].sidecar);
    }
    EXPECT_GT(with_payout_split, 0u);
    EXPECT_GT(differing_roots, 0u);
    EXPECT_GT(compared, built);

    // A Ledger block on a parent it does not fit: refused by the shared
    // transition (or before it), the same for every split.
    const HeartbeatBlock* carrier = nullptr;
    for (const HeartbeatBlock& block : era) {
        if (block.sidecar) carrier = &block;
    }
    ASSERT_NE(carrier, nullptr);
    const auto genesis = chain.state(lf.genesis);
    ASSERT_TRUE(genesis);
    HeartbeatBlock on_genesis = *carrier;
    on_genesis.header.timestamp = (*genesis)->block_timestamp + 60;
    compare(**genesis, on_genesis, carrier->sidecar);
}

TEST(NonceSearchEntry, NoWorkersFailsBeforeAnyTemplate) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    ConsensusState broken;  // no timestamps: a template would fail differently
    std::atomic<bool> stop{false};
    auto r = mine_child_until_with_counter(broken, 0, Hash32{}, {}, std::nullopt, 0, stop, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "mining requires at least one worker");
}

TEST(NonceSearchEntry, StopRaisedBeforeTheStartReturnsNothingAndCountsNothing) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    Chain chain = std::move(Chain::from_genesis()).value();
    std::atomic<bool> stop{true};
    std::atomic<std::uint64_t> hashes{0};
    auto r = mine_child_until_with_counter(chain.tip(), chain.tip().block_timestamp + 60, Hash32{}, {}, std::nullopt,
                                           4, stop, &hashes);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(hashes.load(), 0u);
}

}  // namespace
}  // namespace ozra::consensus
