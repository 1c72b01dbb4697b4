/*
 * Checks what a node answers about its chain and its pending payments: status, canonical hashes,
 * used addresses, owned outputs, balances and the search for a spend. The tests open nodes over
 * stores in temporary directories, move them on with submitted blocks or one transfer, and compare
 * the answers with values worked out from the fixture's blocks or from the node's own tip state.
 * Two of them close a store and open it again, so that the answers have to come from what was
 * saved. Heights count from genesis at 0, so main()[n] is the block at height n + 1.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "adapters/sqlite/connection.hpp"
#include "consensus/genesis.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::app::consensus_node::test {
namespace {

using consensus::OutPoint;

// A node opened on a stored long chain lets go of the blocks below its live
// window and answers from its store what needs them: the used addresses of
// the whole chain, the canonical list, a block by hash.
TEST(NodeQueries, ANodeOnALongChainAnswersFromTheBlocksItLetGo) {
    // The chain is built and saved in an inner scope, so the first store and its chain are gone
    // before the node opens the file and can only know what was saved.
    const auto& chain_fixture = ozra::testing::long_chain_fixture();
    ozra::test::TempDir dir;
    {
        const auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3").value();
        consensus::Chain chain = store.new_chain().value();
        // Results are dropped because the fixture may hold blocks off the final chain; the checks
        // below look only at the chain the node ends up on.
        for (const consensus::HeartbeatBlock& block : chain_fixture.blocks) (void)chain.submit(block, NO_CLOCK);
        ASSERT_TRUE(store.save(chain));
    }
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3").value();
    auto opened = TestNode::open(SwitchableStore(std::move(store)));
    ASSERT_TRUE(opened) << opened.error().chain();
    TestNode node = std::move(*opened);
    // Blocks below this height are the ones the node may let go. The subtraction is unsigned, so
    // the chain must be at least LIVE_WINDOW high or the floor would wrap to a huge number.
    const std::uint64_t floor = node.status().height - consensus::LIVE_WINDOW;
    const auto hashes = node.canonical_hashes();
    ASSERT_EQ(hashes->size(), node.status().height + 1);

    // Output owners met only in blocks below the floor.
    std::set<Hash32> below, above;
    // Starts at 1, which leaves genesis out of the comparison.
    for (std::uint64_t h = 1; h < hashes->size(); ++h) {
        const consensus::BlockRef block = node.chain().block((*hashes)[h]);
        ASSERT_NE(block, nullptr) << "height " << h;
        // A body is gone exactly when the block is below the floor and its state is not retained.
        // The read just above has already returned this block, so the check also shows that
        // reading a block back does not put its body into the index again.
        EXPECT_EQ(node.chain().indexed((*hashes)[h])->body == nullptr,
                  h < floor && !node.chain().retained_states().contains((*hashes)[h]))
            << "height " << h;
        if (!block->sidecar) continue;
        for (const consensus::Transaction& tx : block->sidecar->transactions)
            for (const consensus::Output& output : tx.outputs) (h < floor ? below : above).insert(output.owner);
    }
    // An owner also paid at or above the floor could be found in the live blocks, so only owners
    // known from the old ones are kept.
    std::erase_if(below, [&](const Hash32& owner) { return above.contains(owner); });
    // Without at least one such owner the loop below would pass without testing anything.
    ASSERT_FALSE(below.empty());
    for (const Hash32& owner : below) EXPECT_TRUE(node.address_used(owner));
    for (const consensus::HeartbeatBlock& block : chain_fixture.blocks) {
        const Hash32 hash = block.header.hash();
        // Skips fixture blocks that are not canonical. The height is compared first because it
        // guards the index into the list.
        if (block.header.height >= hashes->size() || (*hashes)[block.header.height] != hash) continue;
        const consensus::BlockRef got = node.chain().block(hash);
        ASSERT_NE(got, nullptr) << "height " << block.header.height;
        EXPECT_TRUE(*got == block) << "height " << block.header.height;
    }
}

TEST(NodeQueries, AFreshNodeStandsOnThePinnedGenesis) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, {});
    const NodeStatus status = node.status();
    EXPECT_EQ(status.tip_hash, fixture().genesis);
    EXPECT_EQ(status.height, 0u);
    EXPECT_EQ(node.mempool_revision(), 0u);
    const auto hashes = node.canonical_hashes();
    ASSERT_EQ(hashes->size(), 1u);
    EXPECT_EQ((*hashes)[0], fixture().genesis);
    const consensus::BlockRef genesis = node.chain().block(fixture().genesis);
    ASSERT_NE(genesis, nullptr);
    // The address of the genesis miner's key counts as used before any block is submitted, while
    // the recipient's does not.
    EXPECT_TRUE(node.address_used(consensus::key_address(genesis->header.miner_public_key)));
    EXPECT_FALSE(node.address_used(address_of(keys().recipient)));
}

// Spoils one stored block and expects the node to refuse to open, then opens an untouched store as
// the counterpart.
TEST(NodeQueries, OpeningReportsAStoreThatCannotBeLoaded) {
    ozra::test::TempDir dir;
    { TestNode node = open_node(dir, main_up_to(3)); }
    {
        auto db = adapters::sqlite::Connection::open((dir / "chain.sqlite3").string()).value();
        // The text is still valid JSON but holds none of a block's fields. The store itself opens
        // below; the failure shows only when the node loads the chain.
        ASSERT_TRUE(db.execute("UPDATE consensus_chain_blocks SET block_json = '{}' WHERE height = 2"));
    }
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    ASSERT_TRUE(store);
    auto node = TestNode::open(SwitchableStore(std::move(*store)));
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().messages().front(), "loading chain");
    // The first message names the step that failed, and at least one more must follow it with the
    // cause.
    EXPECT_GE(node.error().messages().size(), 2u);

    // A store that holds a chain comes back at its tip.
    ozra::test::TempDir other;
    { TestNode grown = open_node(other, main_up_to(3)); }
    auto reopened = TestNode::open(SwitchableStore(*adapters::consensus_store::ConsensusChainStore::open(other / "chain.sqlite3")));
    ASSERT_TRUE(reopened);
    // main()[2] is the block at height 3, the last one submitted before closing.
    EXPECT_EQ(reopened->status().tip_hash, fixture().main()[2].header.hash());
    EXPECT_EQ(reopened->mempool_revision(), 0u);
}

TEST(NodeQueries, StatusAndCachesFollowGrowth) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(9));
    const auto before = node.canonical_hashes();
    // Compares pointers, not contents: the list is kept and shared until the tip moves.
    EXPECT_EQ(node.canonical_hashes().get(), before.get());  // no new tip, same list
    ASSERT_EQ(before->size(), 10u);
    EXPECT_FALSE(node.address_used(address_of(keys().recipient)));
    EXPECT_EQ(node.owned_outputs(address_of(keys().recipient)).size(), 0u);

    // Block 10 carries the first transfer to the recipient.
    ASSERT_TRUE(node.submit_block(fixture().main()[9], NO_CLOCK));
    const auto after = node.canonical_hashes();
    // A list handed out earlier keeps its 10 entries, so growth must build a new list and not
    // extend the one a caller may still hold.
    EXPECT_EQ(before->size(), 10u);
    ASSERT_EQ(after->size(), 11u);
    EXPECT_EQ(after->back(), fixture().main()[9].header.hash());
    // The new block extends the old tip, so the old list is a prefix of the new one.
    EXPECT_TRUE(std::equal(before->begin(), before->end(), after->begin()));
    EXPECT_TRUE(node.address_used(address_of(keys().recipient)));
    const auto owned = node.owned_outputs(address_of(keys().recipient));
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].second.value, 500'000u);

    const NodeStatus status = node.status();
    const consensus::ConsensusState& tip = node.tip_state();
    EXPECT_EQ(status, (NodeStatus{fixture().main()[9].header.hash(), 10, tip.ledger_blocks, tip.minted,
                                  tip.tracked_tickets.size(), tip.utxos.size()}));
    // Of the ten blocks submitted, only one counts as a ledger block.
    EXPECT_EQ(status.ledger_blocks, 1u);
}

TEST(NodeQueries, PendingPaymentsAndOwnedOutputs) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(30));
    // A key seeded apart from the fixture's; the check below confirms that the chain has not seen
    // its address.
    const Hash32 fresh = address_of(test_support::TestKey(std::uint8_t{9}));
    const auto funds = outputs_of(node.tip_state(), address_of(keys().miner));
    EXPECT_FALSE(node.address_used(fresh));
    const auto tx = transfer(keys().miner, funds[0].first, funds[0].second.value, fresh, 700'000, 1'000);
    ASSERT_TRUE(node.submit_transaction(tx));
    // A pending output is enough to make an address used, though no block carries the transfer
    // yet.
    EXPECT_TRUE(node.address_used(fresh));
    // Pending spends do not hide outputs, and pending outputs are not owned yet.
    const auto owned = node.owned_outputs(address_of(keys().miner));
    EXPECT_EQ(owned.size(), funds.size());
    EXPECT_TRUE(std::any_of(owned.begin(), owned.end(), [&](const auto& o) { return o.first == funds[0].first; }));
    // The node orders outputs by outpoint, unlike the fixture's outputs_of, which puts the largest
    // value first.
    EXPECT_TRUE(std::is_sorted(owned.begin(), owned.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    EXPECT_TRUE(node.owned_outputs(fresh).empty());
    EXPECT_EQ(node.pending_transactions(), std::vector<consensus::Transaction>{tx});
}

TEST(NodeQueries, TopBalancesRankEveryOwner) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(30));
    // Sums the tip's unspent outputs independently of the ranking: for each owner, the total value
    // and the number of outputs.
    std::map<Hash32, std::pair<std::uint64_t, std::uint64_t>> expected;
    for (const auto& [outpoint, output] : node.tip_state().utxos) {
        expected[output.owner].first += output.value;
        expected[output.owner].second += 1;
    }
    const TopBalances& ranking = node.top_balances();
    EXPECT_EQ(ranking.owner_count, expected.size());
    // Equal sizes mean the ranking left no owner out at this height.
    ASSERT_EQ(ranking.top.size(), expected.size());
    for (std::size_t i = 0; i < ranking.top.size(); ++i) {
        const AddressBalance& row = ranking.top[i];
        EXPECT_EQ(row.balance, expected[row.address].first);
        EXPECT_EQ(row.outputs, expected[row.address].second);
        // Equal balances may stand in either order; only a rise from one row to the next is wrong.
        if (i > 0) EXPECT_GE(ranking.top[i - 1].balance, row.balance);
    }
    EXPECT_EQ(ranking.top[0].address, address_of(keys().miner));
}

TEST(NodeQueries, SpendSearchFindsTheSpendingInput) {
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(30));
    // main()[29] is the block at height 30, and its first transaction's first input gives an
    // outpoint known to be spent there.
    const consensus::Transaction& spender = fixture().main()[29].sidecar->transactions.at(0);
    const OutPoint spent = spender.inputs.at(0).previous_output;
    const auto found = node.find_htlc_spend(spent, 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->height, 30u);
    EXPECT_EQ(found->transaction_id, consensus::transaction_id(spender));
    EXPECT_EQ(found->witness, spender.inputs[0].witness);
    // The spend sits at height 30. Searching with 10 finds it and with 30 does not, so the given
    // height is itself outside the search.
    EXPECT_FALSE(node.find_htlc_spend(spent, 30));
    // With no height given, an outpoint that nothing spends still yields an empty result.
    EXPECT_FALSE(node.find_htlc_spend(OutPoint{fixture().genesis, 9}, std::nullopt));
}

}  // namespace
}  // namespace ozra::app::consensus_node::test
