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
#include "support/network_select.hpp"

namespace ozra::consensus {
namespace {

using ozra::testing::chain_fixture;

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
