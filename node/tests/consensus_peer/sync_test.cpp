// Two real nodes joined by a pump of lines: blocks-first synchronisation,
// reorganisation to a heavier branch and compact block relay.

#include <gtest/gtest.h>

#include <algorithm>

#include "consensus_peer/peer_harness.hpp"

namespace ozra::adapters::consensus_peer::test {
namespace {

std::size_t count_of(const std::vector<std::string>& tags, std::string_view tag) {
    return static_cast<std::size_t>(std::count(tags.begin(), tags.end(), tag));
}

// The main blocks must come first, because the side branch starts from one of them. A node given
// this list ends on the side tip, having reorganised on the way.
std::vector<consensus::HeartbeatBlock> main_and_side() {
    std::vector<consensus::HeartbeatBlock> blocks(fixture().main().begin(), fixture().main().end());
    blocks.insert(blocks.end(), fixture().side().begin(), fixture().side().end());
    return blocks;
}

TEST(BlocksFirstSync, GenesisOnlyNodeReachesTheFixtureTip) {
    PeerNode full(main_and_side());
    PeerNode fresh({});
    // A precondition: had the full node stayed on the main chain, the checks below would not show
    // that the fresh one follows the active branch.
    ASSERT_EQ(full.node->status().tip_hash, fixture().side_tip);
    Pump pump{fresh, full};
    ASSERT_TRUE(pump.handshake_and_run());
    EXPECT_EQ(fresh.node->status().tip_hash, fixture().side_tip);
    // The fork is at height 25 and the side branch adds six blocks.
    EXPECT_EQ(fresh.node->status().height, 31u);
    // Compares the whole list of active hashes, so a matching tip over a different history would
    // not pass.
    EXPECT_EQ(*fresh.node->canonical_hashes(), *full.node->canonical_hashes());
    // 31 blocks at 8 per answer.
    EXPECT_EQ(count_of(pump.carried_tags, "blocks"), 4u);
    // The session must leave its syncing state once it has caught up, with no target left to ask
    // for.
    EXPECT_FALSE(fresh.session.syncing);
    EXPECT_FALSE(fresh.session.sync_target);
}

TEST(BlocksFirstSync, MainChainNodeReorganisesToTheHeavierSideBranch) {
    PeerNode full(main_and_side());
    // This node holds all main blocks and none of the side ones, so it has to leave its own blocks
    // above the fork to follow the peer.
    PeerNode on_main(fixture().main());
    ASSERT_EQ(on_main.node->status().tip_hash, fixture().main_tip);
    Pump pump{on_main, full};
    ASSERT_TRUE(pump.handshake_and_run());
    EXPECT_EQ(on_main.node->status().tip_hash, fixture().side_tip);
    // The locator's first entry on the side node's active chain is the fork
    // block, so one answer carries the six side blocks.
    EXPECT_EQ(count_of(pump.carried_tags, "blocks"), 1u);
    // The main node had nothing to learn from the other direction.
    EXPECT_EQ(full.node->status().tip_hash, fixture().side_tip);
}

// The first main block whose Ledger block carries transactions.
std::size_t index_of_block_with_transactions() {
    // Throws when no block fits, so the relay tests cannot pass on a block without transactions.
    // The index is also the length of the chain below that block: first(i) ends on its parent.
    const auto main = fixture().main();
    for (std::size_t i = 0; i < main.size(); ++i)
        if (main[i].sidecar && !main[i].sidecar->transactions.empty()) return i;
    throw std::runtime_error("fixture has no transfer");
}

TEST(CompactBlockRelay, CompletedFromTheReceiversMempool) {
    const std::size_t i = index_of_block_with_transactions();
    const auto& block = fixture().main()[i];
    PeerNode receiver(fixture().main().first(i));
    // With the block's transactions already in the pool, the receiver can rebuild the block from
    // short ids without asking for anything.
    for (const auto& tx : block.sidecar->transactions) ASSERT_TRUE(receiver.node->submit_transaction(tx));
    PeerNode sender(fixture().main().first(i));
    Pump pump{receiver, sender};
    ASSERT_TRUE(pump.handshake_and_run());
    // The sender takes the block directly, so the test itself queues the compact form for the
    // receiver, which is side a of the pump.
    ASSERT_TRUE(sender.node->submit_block(block, NO_CLOCK));
    pump.to_a.push_back(line_of(Envelope{CompactBlock::from_block(block)}));
    // Drops the tags of the handshake, so the list compared below holds the relay messages alone.
    pump.carried_tags.clear();
    ASSERT_TRUE(pump.run());
    EXPECT_EQ(receiver.node->status().tip_hash, block.header.hash());
    EXPECT_EQ(pump.carried_tags, std::vector<std::string>{"compact_block"});
    EXPECT_TRUE(receiver.session.pending_compact_blocks.empty());
    // The transactions leave the pool once the block that carries them is accepted.
    EXPECT_TRUE(receiver.node->transaction_pool().empty());
}

TEST(CompactBlockRelay, MissingTransactionsAreAskedForByShortId) {
    const std::size_t i = index_of_block_with_transactions();
    const auto& block = fixture().main()[i];
    // Nothing is submitted to this node's pool, so the short ids in the compact block cannot be
    // resolved locally.
    PeerNode receiver(fixture().main().first(i));
    PeerNode sender(fixture().main().first(i));
    Pump pump{receiver, sender};
    ASSERT_TRUE(pump.handshake_and_run());
    // The sender's pool was not given the transactions either, so it needs the accepted block to
    // answer the request from.
    ASSERT_TRUE(sender.node->submit_block(block, NO_CLOCK));
    pump.to_a.push_back(line_of(Envelope{CompactBlock::from_block(block)}));
    pump.carried_tags.clear();
    ASSERT_TRUE(pump.run());
    // The order matters as much as the count: one announcement, one request and one answer
    // complete the block.
    EXPECT_EQ(pump.carried_tags,
              (std::vector<std::string>{"compact_block", "get_transactions", "transactions"}));
    EXPECT_EQ(receiver.node->status().tip_hash, block.header.hash());
    EXPECT_TRUE(receiver.session.pending_compact_blocks.empty());
    // What the peer relayed stays cached.
    EXPECT_EQ(receiver.session.cached_transactions.size(), block.sidecar->transactions.size());
}

}  // namespace
}  // namespace ozra::adapters::consensus_peer::test
