// Replays the committed testnet fixture chain, mined by another tool with
// tickets, signed Ledger blocks and deadline fallbacks, block by block.

#include <gtest/gtest.h>

#include "consensus/chain.hpp"
#include "consensus/genesis.hpp"
#include "consensus/transition.hpp"
#include "support/chain_fixture.hpp"
#include "support/network_select.hpp"

namespace ozra::consensus {
namespace {

TEST(FixtureChainReplay, EveryMainBlockAppliesAndBalances) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    const auto& fixture = testing::chain_fixture();
    auto genesis = pinned_genesis_for(chain_params());
    ASSERT_TRUE(genesis) << genesis.error().to_string();
    ConsensusState state = genesis->state;
    std::uint64_t sidecars = 0;
    std::uint64_t tickets = 0;
    for (const HeartbeatBlock& block : fixture.main()) {
        SCOPED_TRACE(block.header.height);
        auto next = apply_block(state, block, UINT64_MAX);
        ASSERT_TRUE(next) << next.error().to_string();
        auto total = next->monetary_total();
        ASSERT_TRUE(total);
        EXPECT_EQ(*total, next->minted);
        EXPECT_LE(next->minted, MAX_MONEY);
        if (block.sidecar) {
            EXPECT_EQ(next->ledger_anchor, next->block_hash);
            EXPECT_EQ(next->ledger_blocks, state.ledger_blocks + 1);
            EXPECT_GT(next->minted, state.minted);
            ++sidecars;
        } else {
            EXPECT_EQ(next->minted, state.minted);
        }
        tickets += block.tickets.size();
        state = std::move(*next);
    }
    EXPECT_EQ(state.block_hash, fixture.main_tip);
    // The chain exercises Ledger blocks and the tickets behind them.
    EXPECT_GT(sidecars, 0u);
    EXPECT_GT(tickets, 0u);
}

// Callers that show a block (the screen-data projection) take the winner and
// the outputs its tickets spent from the one transition they run.
TEST(FixtureChainReplay, TheTransitionKeepsTheWinnerAndTheOutputsTheTicketsSpend) {
    const auto& fixture = testing::chain_fixture();
    auto genesis = pinned_genesis_for(chain_params());
    ASSERT_TRUE(genesis);
    ConsensusState state = genesis->state;
    std::uint64_t tickets_checked = 0;
    for (const HeartbeatBlock& block : fixture.main()) {
        SCOPED_TRACE(block.header.height);
        auto applied = transition(state, block);
        ASSERT_TRUE(applied) << applied.error().to_string();
        if (block.sidecar) {
            // Every ticket of the fixture's main chain plays for the fixture's miner key.
            ASSERT_TRUE(applied->winner);
            EXPECT_EQ(applied->winner->ticket_id, block.sidecar->header.ticket_id);
            EXPECT_EQ(applied->winner->mining_public_key, fixture.miner_public_key);
        } else {
            EXPECT_FALSE(applied->winner);
        }
        for (const TicketTransaction& ticket : block.tickets) {
            for (const auto& input : ticket.inputs) {
                EXPECT_TRUE(applied->ticket_utxos.contains(input.previous_output));
                EXPECT_FALSE(applied->state.utxos.contains(input.previous_output));
                ++tickets_checked;
            }
        }

        auto kept = apply_block_keeping_result(state, block, UINT64_MAX);
        ASSERT_TRUE(kept) << kept.error().to_string();
        EXPECT_EQ(kept->breakdown, applied->breakdown);
        EXPECT_EQ(kept->winner, applied->winner);
        auto next = apply_block(state, block, UINT64_MAX);
        ASSERT_TRUE(next);
        EXPECT_EQ(kept->state, *next);
        state = std::move(*next);
    }
    EXPECT_GT(tickets_checked, 0u);
}

TEST(FixtureChainReplay, InvalidBlockIsRefusedForItsStateRoot) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    const auto& fixture = testing::chain_fixture();
    auto genesis = pinned_genesis_for(chain_params());
    ASSERT_TRUE(genesis);
    ConsensusState state = genesis->state;
    for (const HeartbeatBlock& block : fixture.main().first(fixture.fork_height)) {
        state = *apply_block(state, block, UINT64_MAX);
    }
    state = *apply_block(state, fixture.side()[0], UINT64_MAX);
    auto refused = apply_block(state, fixture.invalid_branch()[0], UINT64_MAX);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid post-state root");
    // A restart rebuilds states of blocks that passed these walks when they
    // were accepted, and does not walk again: it is only for such blocks.
    EXPECT_TRUE(reapply_accepted_block(state, fixture.invalid_branch()[0]));
}

// A restart rebuilds the states of the blocks this node accepted without the
// walks over the whole state: the states are those of the full check.
TEST(FixtureChainReplay, ReapplyingAcceptedBlocksGivesTheCheckedStates) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    const auto& fixture = testing::long_chain_fixture();
    auto genesis = pinned_genesis_for(chain_params());
    ASSERT_TRUE(genesis);
    Chain chain = Chain::from_genesis().value();
    for (const HeartbeatBlock& block : fixture.blocks) (void)chain.submit(block, UINT64_MAX);
    ConsensusState checked = genesis->state;
    ConsensusState reapplied = genesis->state;
    for (const auto& block : chain.canonical_blocks_after(0)) {
        SCOPED_TRACE(block->header.height);
        checked = apply_block(checked, *block, UINT64_MAX).value();
        auto next = reapply_accepted_block(reapplied, *block);
        ASSERT_TRUE(next) << next.error().to_string();
        reapplied = std::move(*next);
        ASSERT_EQ(reapplied, checked);
    }
    EXPECT_GT(checked.utxos.size(), 1000u);
}

}  // namespace
}  // namespace ozra::consensus
