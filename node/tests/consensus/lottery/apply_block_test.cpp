#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <type_traits>

#include "consensus/lottery/chainlet.hpp"
#include "consensus/transition.hpp"
#include "support/network_select.hpp"

namespace ozra::consensus {
namespace {

using namespace lottery_test;

// Blocks on a parent at height 500 whose proof of work was found once by
// DISABLED_MineNonces below (run it with --gtest_also_run_disabled_tests and
// paste its output here whenever the blocks or their encoding change).
struct MinedCase {
    const char* name;
    std::function<void(Chainlet&, HeartbeatBlock&)> build;
    const char* expected;  // nullptr: accepted
    std::uint64_t nonce;
};

// Fills in the commitments that a correct block carries.
void commit(const Chainlet& c, HeartbeatBlock& block) {
    Chainlet::seal(block);
    auto result = transition(c.state, block);
    ASSERT_TRUE(result) << result.error().to_string();
    block.header.payout_commitment = result->breakdown.commitment();
    block.header.post_state_root = result->state.state_root();
}

void plain_block(Chainlet& c, HeartbeatBlock& block) {
    block.tickets.push_back(Chainlet::ticket(c.bob, Chainlet::bob_coin(), Chainlet::COIN_VALUE, 2'000'000'000, 20, 5));
    commit(c, block);
}

void sidecar_block(Chainlet& c, HeartbeatBlock& block) {
    block = c.block_with_sidecar(7);
    commit(c, block);
}

const std::vector<MinedCase>& mined_cases() {
    static const std::vector<MinedCase> cases{
        {"plain", plain_block, nullptr, 86417411},
        {"sidecar", sidecar_block, nullptr, 28890266},
        {"payout commitment and state root both wrong",
         [](Chainlet& c, HeartbeatBlock& b) {
             sidecar_block(c, b);
             b.header.payout_commitment[0] ^= 1;
             b.header.post_state_root[0] ^= 1;
         },
         "invalid payout commitment", 42356998},
        {"state root wrong",
         [](Chainlet& c, HeartbeatBlock& b) {
             plain_block(c, b);
             b.header.post_state_root[31] ^= 1;
         },
         "invalid post-state root", 2688241},
    };
    return cases;
}

HeartbeatBlock build(const MinedCase& mc, Chainlet& c) {
    HeartbeatBlock block = c.block();
    mc.build(c, block);
    block.header.nonce = mc.nonce;
    return block;
}

bool meets_target(const HeartbeatHeader& header) { return header.hash() <= header.target; }

TEST(ApplyBlock, MinedBlocks) {
    // The parent height 500 lies below the main network's Stratum activation.
    OZRA_SELECT_NETWORK_OR_SKIP(Network::Mainnet);
    for (const MinedCase& mc : mined_cases()) {
        SCOPED_TRACE(mc.name);
        Chainlet c(500);
        const HeartbeatBlock block = build(mc, c);
        ASSERT_TRUE(meets_target(block.header)) << "stale nonce: re-run DISABLED_MineNonces";
        const ConsensusState parent = c.state;
        // The parent state is read only, refused block or not.
        static_assert(std::is_same_v<decltype(&apply_block), CResult<ConsensusState> (*)(const ConsensusState&,
                                                                                        const HeartbeatBlock&,
                                                                                        std::uint64_t)>);
        auto result = apply_block(c.state, block, UINT64_MAX);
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
    OZRA_SELECT_NETWORK_OR_SKIP(Network::Mainnet);
    Chainlet c(500);
    HeartbeatBlock block = c.block();
    plain_block(c, block);
    block.header.nonce = 1;
    while (meets_target(block.header)) ++block.header.nonce;
    EXPECT_EQ(apply_block(c.state, block, UINT64_MAX).error().to_string(), "proof of work does not meet target");

    HeartbeatBlock easy = block;
    easy.header.target = filled(0xff);  // above the proof-of-work limit
    EXPECT_EQ(apply_block(c.state, easy, UINT64_MAX).error().to_string(), "proof of work does not meet target");

    HeartbeatBlock stratum = block;
    stratum.header.extranonce = 1;  // below the Stratum activation height
    EXPECT_EQ(apply_block(c.state, stratum, UINT64_MAX).error().to_string(),
              "Stratum header fields before activation");
}

TEST(ApplyBlock, DISABLED_MineNonces) {
    for (const MinedCase& mc : mined_cases()) {
        Chainlet c(500);
        const HeartbeatBlock block = build(mc, c);
        std::atomic<bool> found{false};
        std::atomic<std::uint64_t> nonce{0};
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                HeartbeatHeader header = block.header;
                for (std::uint64_t n = t; !found.load(std::memory_order_relaxed); n += threads) {
                    header.nonce = n;
                    if (meets_target(header) && !found.exchange(true)) nonce = n;
                }
            });
        }
        for (std::thread& w : workers) w.join();
        std::printf("        {\"%s\", %llu},\n", mc.name, static_cast<unsigned long long>(nonce.load()));
    }
}

}  // namespace
}  // namespace ozra::consensus
