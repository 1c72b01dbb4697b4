/*
 * Runs apply_block on blocks built over a small chain at height 500 and checks either the refusal
 * text or the state that comes back. The accepted cases need a real proof of work, so they depend
 * on nonces mined beforehand for exactly these blocks. The other test needs no mining: it spoils a
 * header in three ways and checks which refusal is given.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "consensus/lottery/chainlet.hpp"
#include "consensus/lottery/mined_cases.hpp"
#include "consensus/transition.hpp"
#include "support/network_select.hpp"

namespace ozra::consensus {
namespace {

using namespace lottery_test;

// A hash equal to the target still counts as meeting it.
bool meets_target(const HeartbeatHeader& header) { return header.hash() <= header.target; }

TEST(ApplyBlock, MinedBlocks) {
    // The parent height 500 lies below the main network's Stratum activation.
    OZRA_SELECT_NETWORK(Network::Mainnet);
    for (const MinedCase& mc : mined_cases()) {
        SCOPED_TRACE(mc.name);
        Chainlet c(500);
        const HeartbeatBlock block = build(mc, c);
        // A change to the header changes its hash and can make the stored nonce useless. Stopping
        // here keeps that apart from a real failure of apply_block.
        ASSERT_TRUE(meets_target(block.header)) << "stale nonce: re-run node/tools/mine_test_nonces";
        const ConsensusState parent = c.state;
        // The parent state is read only, refused block or not.
        static_assert(std::is_same_v<decltype(&apply_block), CResult<ConsensusState> (*)(const ConsensusState&,
                                                                                        const HeartbeatBlock&,
                                                                                        std::uint64_t)>);
        auto result = apply_block(c.state, block, UINT64_MAX);
        // A case with an expected text must be refused with exactly that text; a null one must
        // succeed.
        if (mc.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), mc.expected);
            continue;
        }
        ASSERT_TRUE(result) << result.error().to_string();
        const ConsensusState& next = *result;
        const Hash32 hash = block.header.hash();
        EXPECT_EQ(next.block_hash, hash);
        EXPECT_EQ(next.height, 501u);
        EXPECT_EQ(next.state_root(), block.header.post_state_root);
        // Only a block with a sidecar moves the ledger anchor to itself; otherwise the parent's
        // anchor is carried on.
        const Hash32 anchor = block.sidecar ? hash : parent.ledger_anchor;
        EXPECT_EQ(next.ledger_anchor, anchor);
        EXPECT_EQ(next.ledger_blocks, parent.ledger_blocks + (block.sidecar ? 1 : 0));
        // The window keeps the heights 498 to 501.
        const std::vector<Heartbeat> window{parent.recent_heartbeats[1], parent.recent_heartbeats[2],
                                            parent.recent_heartbeats[3], Heartbeat{hash, anchor, 501}};
        EXPECT_EQ(next.recent_heartbeats, window);
        auto total = next.monetary_total();
        ASSERT_TRUE(total);
        EXPECT_EQ(*total, next.minted);

        // Its child sees the new anchor: the sidecar block closes the old window.
        auto winners = inclusion_winners(next, 502);
        ASSERT_TRUE(winners);
        EXPECT_FALSE(winners->deadline_winner);
    }
}

TEST(ApplyBlock, HeaderChecksComeFirst) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    Chainlet c(500);
    HeartbeatBlock block = c.block();
    plain_block(c, block);
    block.header.nonce = 1;
    while (meets_target(block.header)) ++block.header.nonce;
    EXPECT_EQ(apply_block(c.state, block, UINT64_MAX).error().to_string(), "proof of work does not meet target");

    HeartbeatBlock easy = block;
    // Every hash meets this target, so the refusal comes from the limit on the target, under the
    // same message.
    easy.header.target = filled(0xff);  // above the proof-of-work limit
    EXPECT_EQ(apply_block(c.state, easy, UINT64_MAX).error().to_string(), "proof of work does not meet target");

    HeartbeatBlock stratum = block;
    // The copy keeps the nonce that was just refused, yet the answer names the Stratum fields.
    stratum.header.extranonce = 1;  // below the Stratum activation height
    EXPECT_EQ(apply_block(c.state, stratum, UINT64_MAX).error().to_string(),
              "Stratum header fields before activation");
}

}  // namespace
}  // namespace ozra::consensus
