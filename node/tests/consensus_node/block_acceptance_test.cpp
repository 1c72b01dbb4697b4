/*
 * Drives a node through blocks that extend its tip, repeat known ones, lie on a side branch, fail
 * validation or cannot be saved. A submission yields an error, or a flag telling whether the tip
 * moved, and the tests then compare the tip, the pools, the reserved inputs and the caches with
 * what that outcome should leave. The shared fixture has a main chain up to height 30 and a side
 * branch that forks after height 25 and overtakes it with its last block. To see what really
 * reached the disk, a second node is opened over the same store.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::app::consensus_node::test {
namespace {

using consensus::HeartbeatBlock;
using consensus::OutPoint;
using consensus::Output;
using consensus::Transaction;

// The tip that a fresh node over the same store comes up with.
Hash32 stored_tip(const ozra::test::TempDir& dir) {
    // Both results are dereferenced unchecked, so the store must already exist in a usable state.
    // The node under test may still have it open.
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    auto node = Node::open(std::move(*store));
    return node->status().tip_hash;
}


TEST(BlockAcceptance, KnownBlocksAndSideBranchesMoveNothing) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(29));
    // Every block that moved the tip counted once.
    EXPECT_EQ(node.mempool_revision(), 29u);
    // The list starts at height 1, so index 29 holds the block at height 30.
    const HeartbeatBlock& block30 = fixture().main()[29];
    auto first = node.submit_block(block30, NO_CLOCK);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    EXPECT_EQ(node.mempool_revision(), 30u);
    // A block that is already known is a success with the flag false, not an error, and leaves the
    // revision alone.
    auto again = node.submit_block(block30, NO_CLOCK);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(node.mempool_revision(), 30u);

    // Side blocks with no more work than the main chain: indexed, not saved.
    for (std::size_t i = 0; i + 1 < fixture().side().size(); ++i) {
        auto side = node.submit_block(fixture().side()[i], NO_CLOCK);
        ASSERT_TRUE(side) << side.error().chain();
        EXPECT_FALSE(*side);
    }
    EXPECT_EQ(node.mempool_revision(), 30u);
    EXPECT_EQ(stored_tip(dir), fixture().main_tip);

    // The refused block must leave the node able to go on: the reorganisation just below starts
    // from the same tip.
    auto invalid = node.submit_block(fixture().invalid_branch()[0], NO_CLOCK);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().chain(), "validating block: invalid post-state root");

    // The last side block gives its branch more work than the main chain. The earlier side blocks
    // were only indexed until now, so a fresh node can reach this tip only if the whole branch is
    // saved with it.
    auto reorg = node.submit_block(fixture().side().back(), NO_CLOCK);
    ASSERT_TRUE(reorg) << reorg.error().chain();
    EXPECT_TRUE(*reorg);
    EXPECT_EQ(node.status().tip_hash, fixture().side_tip);
    EXPECT_EQ(stored_tip(dir), fixture().side_tip);
}

TEST(BlockAcceptance, ConfirmedAndConflictingTransactionsLeaveThePool) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(29));
    const HeartbeatBlock& block30 = fixture().main()[29];
    ASSERT_TRUE(block30.sidecar);
    const Transaction& confirmed = block30.sidecar->transactions.at(0);
    const OutPoint spent_by_block = confirmed.inputs.at(0).previous_output;
    // Looked up while the tip is still at height 29, because block 30 spends this output; its
    // value is read before that block is submitted.
    const Output* spent_output = node.tip_state().utxos.find(spent_by_block);
    ASSERT_NE(spent_output, nullptr);

    // A competitor of the block's transaction, and an unrelated transfer.
    ozra::test::TempDir other_dir;
    // The second node holds the very transaction that block 30 confirms, while the first holds a
    // rival for the same input. One pool could not hold both, since the input is reserved by
    // whichever comes first.
    TestNode other = open_node(other_dir, main_up_to(29));
    const Transaction conflicting = transfer(keys().miner, spent_by_block, spent_output->value,
                                             address_of(keys().side_miner), 700'000, 2'000);
    std::pair<OutPoint, Output> unrelated_funds;
    // Takes the first miner output that block 30 leaves unspent, so the transfer built on it has
    // no reason to leave the pool.
    for (const auto& funds : outputs_of(node.tip_state(), address_of(keys().miner))) {
        if (funds.first != spent_by_block) {
            unrelated_funds = funds;
            break;
        }
    }
    const Transaction unrelated = transfer(keys().miner, unrelated_funds.first, unrelated_funds.second.value,
                                           address_of(keys().recipient), 10'000, 1'000);
    ASSERT_TRUE(node.submit_transaction(conflicting));
    auto admitted = node.submit_transaction(unrelated);
    ASSERT_TRUE(admitted) << admitted.error().chain();
    ASSERT_TRUE(other.submit_transaction(confirmed));

    // Both ways out of the pool, being confirmed and losing the input to the block, must also
    // release the reservation.
    for (TestNode* n : {&node, &other}) {
        auto moved = n->submit_block(block30, NO_CLOCK);
        ASSERT_TRUE(moved) << moved.error().chain();
        EXPECT_TRUE(*moved);
        EXPECT_EQ(broken_invariant(*n), "");
        EXPECT_FALSE(n->reserved_inputs().contains(spent_by_block));
    }
    EXPECT_EQ(node.transaction_pool().size(), 1u);
    EXPECT_TRUE(node.transaction_pool().contains(consensus::transaction_id(unrelated)));
    EXPECT_TRUE(other.transaction_pool().empty());
    // The byte count has to return to zero together with the pool, or it would drift with each
    // confirmed transaction.
    EXPECT_EQ(other.transactions().bytes(), 0u);
}

TEST(BlockAcceptance, ReorganisationReconcilesThePools) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(30));
    // The state at the fork point, height 25, comes from a separate node. The lambda returns it by
    // value, so it outlives that node and its directory.
    const consensus::ConsensusState fork_state = [&] {
        ozra::test::TempDir fork_dir;
        return open_node(fork_dir, main_up_to(25)).tip_state();
    }();
    const Transaction& abandoned_tx = fixture().main()[29].sidecar->transactions.at(0);
    const OutPoint abandoned_input = abandoned_tx.inputs.at(0).previous_output;

    // Miner outputs made by the abandoned blocks, and older ones that survive.
    std::vector<std::pair<OutPoint, Output>> main_only, surviving;
    for (const auto& funds : outputs_of(node.tip_state(), address_of(keys().miner))) {
        // The abandoned transaction will need this input when it returns to the pool, so nothing
        // else here may spend it.
        if (funds.first == abandoned_input) continue;
        (fork_state.utxos.find(funds.first) ? surviving : main_only).push_back(funds);
    }
    ASSERT_GE(main_only.size(), 2u);
    ASSERT_GE(surviving.size(), 2u);
    // No other payment in this test goes to this address, so whether it counts as used depends on
    // the doomed transfer alone.
    const Hash32 fresh_address = address_of(test_support::TestKey(std::uint8_t{77}));
    const auto pay = [&](const std::pair<OutPoint, Output>& funds, const Hash32& to) {
        return transfer(keys().miner, funds.first, funds.second.value, to, 600'000, 3'000);
    };
    const auto buy = [&](const std::pair<OutPoint, Output>& funds, std::uint8_t seed) {
        return ticket(keys().miner, funds.first, funds.second.value, 4'000'000, 5'000, 20, seed);
    };
    // The doomed items spend outputs created at heights 26 to 30, which vanish with the main
    // branch. The kept ones spend outputs that already existed at height 25 and so remain valid
    // after the switch.
    const Transaction doomed_tx = pay(main_only[0], fresh_address), kept_tx = pay(surviving[0], address_of(keys().recipient));
    const auto doomed_ticket = buy(main_only[1], 1), kept_ticket = buy(surviving[1], 2);
    ASSERT_TRUE(node.submit_transaction(doomed_tx));
    ASSERT_TRUE(node.submit_transaction(kept_tx));
    auto t1 = node.submit_ticket(doomed_ticket);
    ASSERT_TRUE(t1) << t1.error().chain();
    ASSERT_TRUE(node.submit_ticket(kept_ticket));
    // A payment that is still pending already marks its address as used.
    EXPECT_TRUE(node.address_used(fresh_address));
    const auto hashes_before = node.canonical_hashes();
    // Heights 0 to 30 make 31 entries. The list is held across the reorganisation to show that a
    // reader's copy does not change under it.
    ASSERT_EQ(hashes_before->size(), 31u);

    std::uint64_t revision = node.mempool_revision();
    for (const HeartbeatBlock& block : fixture().side()) {
        auto moved = node.submit_block(block, NO_CLOCK);
        ASSERT_TRUE(moved) << moved.error().chain();
        // Side blocks are accepted throughout, but only the last one moves the tip.
        EXPECT_EQ(*moved, block.header.hash() == fixture().side_tip);
        EXPECT_EQ(broken_invariant(node), "");
    }
    // One step for the new tip, one for the returning transaction.
    EXPECT_EQ(node.mempool_revision(), revision + 2);
    EXPECT_EQ(broken_invariant(node), "");
    // The doomed transfer has left, and the transaction from abandoned block 30 has joined the
    // kept one.
    EXPECT_EQ(node.transaction_pool().size(), 2u);
    EXPECT_TRUE(node.transaction_pool().contains(consensus::transaction_id(kept_tx)));
    EXPECT_TRUE(node.transaction_pool().contains(consensus::transaction_id(abandoned_tx)));
    EXPECT_EQ(node.ticket_pool().size(), 1u);
    EXPECT_TRUE(node.ticket_pool().contains(kept_ticket.id()));
    // This transaction reached the node inside a block and was never submitted here, so its fee of
    // 1,000 has to be worked out on its return to the pool.
    EXPECT_EQ(node.transactions().fees().at(consensus::transaction_id(abandoned_tx)).fee, 1'000u);
    EXPECT_EQ(node.transactions().fees().at(consensus::transaction_id(kept_tx)).fee, 3'000u);
    EXPECT_EQ(node.tickets().fees().at(kept_ticket.id()).fee, 5'000u);
    // The input of the doomed transfer is free again, while the returning transaction has reserved
    // its own.
    EXPECT_FALSE(node.reserved_inputs().contains(main_only[0].first));
    EXPECT_TRUE(node.reserved_inputs().contains(abandoned_input));

    // Caches follow the reorganisation: the old list is untouched, the new one
    // keeps heights 0 to 25 and holds the side branch above.
    const auto hashes_after = node.canonical_hashes();
    EXPECT_EQ(hashes_before->size(), 31u);
    // The side branch has six blocks, at heights 26 to 31, so together with heights 0 to 25 the
    // list has 32 entries.
    ASSERT_EQ(hashes_after->size(), 32u);
    for (std::size_t h = 0; h <= 25; ++h) EXPECT_EQ((*hashes_after)[h], (*hashes_before)[h]) << h;
    for (std::size_t i = 0; i < fixture().side().size(); ++i) {
        EXPECT_EQ((*hashes_after)[26 + i], fixture().side()[i].header.hash()) << i;
    }
    // The address stops counting as used once its one pending payment is gone, so the address
    // cache must forget entries as well as add them.
    EXPECT_FALSE(node.address_used(fresh_address));
    EXPECT_TRUE(node.address_used(address_of(keys().side_miner)));
    EXPECT_TRUE(node.owned_outputs(address_of(keys().side_miner)).size() == 6u);
}

TEST(BlockAcceptance, FailedSaveRollsBackExactly) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(30));
    // Indexes all side blocks but the last, so that the next submission triggers the
    // reorganisation. This comes before the snapshots below, which therefore count these blocks as
    // known.
    for (std::size_t i = 0; i + 1 < fixture().side().size(); ++i) ASSERT_TRUE(node.submit_block(fixture().side()[i], NO_CLOCK));
    // Needs at least four miner outputs; at() throws if there are fewer.
    const auto funds = outputs_of(node.tip_state(), address_of(keys().miner)).at(3);
    ASSERT_TRUE(node.submit_transaction(transfer(keys().miner, funds.first, funds.second.value,
                                                 address_of(keys().recipient), 1'000'000, 1'000)));
    // A copy, not a reference: otherwise the later comparison would set the node's state against
    // itself.
    const consensus::ConsensusState tip_before = node.tip_state();
    const NodeStatus status_before = node.status();
    const std::uint64_t revision = node.mempool_revision();
    const auto pool_before = node.pending_transactions();
    const std::size_t indexed_before = node.chain().block_index().size();

    // Both a plain extension and a reorganisation are undone.
    node.store().refuse_saves(true);
    // The save fails only after the block has been judged good enough to activate, so the node has
    // to undo the switch in memory as well.
    const HeartbeatBlock& reorg_block = fixture().side().back();
    auto failed = node.submit_block(reorg_block, NO_CLOCK);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "persisting activated chain: disk is full");
    EXPECT_EQ(node.status(), status_before);
    EXPECT_TRUE(node.tip_state() == tip_before);
    // The block must leave the index too. If it stayed, the retry below would meet a known block
    // and return false, as a repeated submission does.
    EXPECT_EQ(node.chain().block(reorg_block.header.hash()), nullptr);
    EXPECT_EQ(node.chain().block_index().size(), indexed_before);
    EXPECT_EQ(node.mempool_revision(), revision);
    EXPECT_EQ(node.pending_transactions(), pool_before);
    EXPECT_EQ(broken_invariant(node), "");
    // Memory and disk must agree after the failure: the store still opens at the old tip, and the
    // cached list of hashes still ends there.
    EXPECT_EQ(stored_tip(dir), fixture().main_tip);
    EXPECT_EQ(node.canonical_hashes()->back(), fixture().main_tip);

    node.store().refuse_saves(false);
    // The same block succeeds once saving works again, which shows that the failed attempt left
    // nothing behind that blocks it.
    auto retried = node.submit_block(reorg_block, NO_CLOCK);
    ASSERT_TRUE(retried) << retried.error().chain();
    EXPECT_TRUE(*retried);
    EXPECT_EQ(stored_tip(dir), fixture().side_tip);
    EXPECT_EQ(node.canonical_hashes()->back(), fixture().side_tip);
}

}  // namespace
}  // namespace ozra::app::consensus_node::test
