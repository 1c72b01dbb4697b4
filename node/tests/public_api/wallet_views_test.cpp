/*
 * Checks the wallet read side against a real node whose mempool holds two transfers, and pins the
 * exact JSON text of its answers. The node-backed tests each build a PendingFixture and a
 * PendingSpenderIndex, read through that index, and compare the result with a model taken straight
 * from the tip state, the node's reserved inputs or a scan of both pools. Pending transfers change
 * what is reserved and listed as pending but leave the tip's outputs alone, so models taken from
 * the tip stay valid after a submission. The last test needs no node: it fills the answer structs
 * by hand.
 */
#include "app/public_api/wallet_views.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/explorer/wallet_activity.hpp"
#include "app/public_api/wallet_activity.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus/network.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::app::public_api {
namespace {

namespace node_test = consensus_node::test;
using consensus::Transaction;

// Members initialise in declaration order, and that order matters: the node opens inside dir, and
// recipient_outputs reads both node and recipient. Destruction runs in reverse, so the node is
// gone before its directory.
struct PendingFixture {
    ozra::test::TempDir dir;
    node_test::TestNode node = node_test::open_node(dir, node_test::main_up_to(30));
    Hash32 recipient = node_test::address_of(node_test::keys().recipient);
    Hash32 miner = node_test::address_of(node_test::keys().miner);
    Hash32 side = node_test::address_of(node_test::keys().side_miner);
    std::vector<std::pair<consensus::OutPoint, consensus::Output>> recipient_outputs =
        node_test::outputs_of(node.tip_state(), recipient);
    Hash32 spend_id{};  // the recipient pays the side miner
    Hash32 pay_id{};    // the miner pays the recipient

    PendingFixture() {
        const auto& [outpoint, output] = recipient_outputs.at(0);
        const Transaction spend = node_test::transfer(node_test::keys().recipient, outpoint, output.value, side, 1000, 500);
        const auto miner_outputs = node_test::outputs_of(node.tip_state(), miner);
        const Transaction pay = node_test::transfer(node_test::keys().miner, miner_outputs.at(0).first,
                                                    miner_outputs.at(0).second.value, recipient, 7000, 500);
        // A fatal gtest assertion cannot be used in a constructor, so a refused transfer throws
        // and ends the test before anything is compared against a mempool that lacks it.
        if (!node.submit_transaction(spend) || !node.submit_transaction(pay)) throw std::runtime_error("admission");
        spend_id = consensus::transaction_id(spend);
        pay_id = consensus::transaction_id(pay);
    }
};

TEST(WalletViews, OneAddressAndItsSummaryReadTheSameNodeState) {
    PendingFixture f;
    // No test code refreshes this index here, so the pending ids expected below appear only if the
    // reads bring it up to date themselves.
    PendingSpenderIndex spenders;
    auto view = read_wallet_view(f.node, spenders, f.recipient, 0);
    ASSERT_TRUE(view);
    // The model sums every tip output of the recipient, including the one a pending transfer
    // spends: balance follows the tip, and only spendable_balance drops by the reserved output.
    std::uint64_t balance = 0;
    for (const auto& [outpoint, output] : f.recipient_outputs) balance += output.value;
    EXPECT_TRUE(view->used);
    EXPECT_EQ(view->funds.balance, balance);
    // The output the pending transfer spends is reserved; the one paid to the
    // recipient by a pending transfer is not an output yet.
    EXPECT_EQ(view->funds.spendable_balance, balance - f.recipient_outputs[0].second.value);
    EXPECT_EQ(view->funds.utxo_count, f.recipient_outputs.size());
    std::size_t reserved = 0;
    for (const auto& row : view->funds.page) reserved += row.reserved ? 1 : 0;
    EXPECT_EQ(reserved, 1u);
    // Only the transfer that spends from the address, not the one that pays it.
    EXPECT_EQ(view->pending_transaction_ids, std::vector<Hash32>{f.spend_id});
    EXPECT_EQ(view->header.tip_hash, f.node.tip_state().block_hash);
    EXPECT_EQ(view->header.heartbeat_height, 30u);

    // The repeated address must yield one entry per requested position, while the pending ids are
    // merged for the whole request, so the spend appears once. The side miner is only paid by that
    // transfer and adds no id of its own.
    const Hash32 requested[] = {f.recipient, f.recipient, f.side};
    auto summaries = read_address_summaries(f.node, spenders, requested);
    ASSERT_TRUE(summaries);
    ASSERT_EQ(summaries->addresses.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(summaries->funds[i].balance, view->funds.balance);
        EXPECT_EQ(summaries->funds[i].spendable_balance, view->funds.spendable_balance);
        EXPECT_EQ(summaries->funds[i].utxo_count, view->funds.utxo_count);
        EXPECT_TRUE(summaries->used[i]);
    }
    EXPECT_EQ(summaries->pending_transaction_ids, std::vector<Hash32>{f.spend_id});
    const Hash32 both[] = {f.miner, f.recipient};
    auto with_miner = read_address_summaries(f.node, spenders, both);
    ASSERT_TRUE(with_miner);
    // Hash order is not known in advance, so the expected ids are sorted, which also requires the
    // answer to come in ascending order and not in order of submission or request.
    std::vector<Hash32> ids = {f.spend_id, f.pay_id};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(with_miner->pending_transaction_ids, ids);
}

// The flags come from the reservations filed under the address; the node's
// own reserved set is the model, over every owner of the tip, before and after
// the mempool changes.
TEST(WalletViews, ReservedFlagsEqualTheNodesReservedSet) {
    PendingFixture f;
    PendingSpenderIndex spenders;
    // Walks each owner's pages and counts reserved rows over all of them. The fatal assertion
    // inside returns from this lambda only, which is why the lambda has to return void.
    const auto check_every_owner = [&](std::size_t expected_reserved) {
        std::set<Hash32> owners;
        for (const auto& [outpoint, output] : f.node.tip_state().utxos) owners.insert(output.owner);
        std::size_t reserved_rows = 0;
        for (const Hash32& owner : owners) {
            // Summed across pages, because spendable_balance covers the whole address and not one
            // page; it is therefore compared only once a page reports that nothing follows.
            std::uint64_t spendable = 0;
            for (std::uint64_t offset = 0;; offset += UTXO_PAGE_SIZE) {
                auto view = read_wallet_view(f.node, spenders, owner, offset);
                ASSERT_TRUE(view);
                for (const auto& row : view->funds.page) {
                    const consensus::OutPoint outpoint{row.transaction_id, row.output_index};
                    EXPECT_EQ(row.reserved, f.node.reserved_inputs().contains(outpoint)) << hex(owner);
                    reserved_rows += row.reserved ? 1 : 0;
                    if (!row.reserved) spendable += row.value;
                }
                if (!view->page.truncated) {
                    EXPECT_EQ(view->funds.spendable_balance, spendable) << hex(owner);
                    break;
                }
            }
        }
        // The two counts together show that each reservation turns up as exactly one listed row: a
        // reserved input missing from the pages would leave the first count short.
        EXPECT_EQ(reserved_rows, expected_reserved);
        EXPECT_EQ(f.node.reserved_inputs().size(), expected_reserved);
    };
    // One input from each of the fixture's two transfers.
    check_every_owner(2);

    // A ticket from the miner (whose largest output the fixture already spends)
    // and a second spend of the recipient.
    const auto miner_outputs = node_test::outputs_of(f.node.tip_state(), f.miner);
    ASSERT_TRUE(f.node.submit_ticket(node_test::ticket(node_test::keys().miner, miner_outputs.at(1).first,
                                                       miner_outputs.at(1).second.value, 4'000'000, 5'000)));
    // Output 0 is already reserved by the fixture's transfer, so the second spend takes the next
    // one.
    const auto& [outpoint, output] = f.recipient_outputs.at(1);
    ASSERT_TRUE(f.node.submit_transaction(
        node_test::transfer(node_test::keys().recipient, outpoint, output.value, f.miner, 1000, 500)));
    // The ticket and the second spend add one input each, 2 + 2 = 4. The same index is reused, so
    // stale contents from the first pass would show up as wrong flags.
    check_every_owner(4);
}

TEST(WalletViews, IndexedPendingActivityEqualsClassifyingTheWholeMempool) {
    PendingFixture f;
    PendingSpenderIndex spenders;
    // Here the index is handed over as it stands, so it is filled from both pools first.
    spenders.refresh(f.node.mempool_revision(), f.node.transaction_pool(), f.node.ticket_pool());
    // The pairs matter because each holds both sides of one transfer: the miner pays the
    // recipient, and the recipient pays the side miner.
    const std::vector<explorer::AddressSet> sets = {
        {f.recipient}, {f.miner}, {f.side}, {f.recipient, f.miner}, {f.recipient, f.side}, {consensus::key_address(Hash32{})}};
    for (const explorer::AddressSet& set : sets) {
        const auto expected = explorer::pending_wallet_activity(set, f.node.tip_state(), f.node.transaction_pool(),
                                                                f.node.ticket_pool());
        EXPECT_EQ(indexed_pending_activity(set, f.node.tip_state(), spenders, f.node.transaction_pool(),
                                           f.node.ticket_pool()),
                  expected);
    }
    const auto rows = indexed_pending_activity({f.recipient}, f.node.tip_state(), spenders, f.node.transaction_pool(),
                                               f.node.ticket_pool());
    // One row for the transfer leaving the recipient and one for the transfer reaching it, whereas
    // a wallet view's pending ids list only the former.
    EXPECT_EQ(rows.size(), 2u);
}

TEST(WalletViews, AnswersWriteEveryKeyInItsOrder) {
    WalletViewData view;
    view.header = ChainHeader{7, 1'700'000'000, Hash32{}, 2};
    // Marking the last byte of one hash and the first byte of the other pins the hex direction:
    // byte 0 is written first, so ab ends the tip and cd starts the address.
    view.header.tip_hash[31] = 0xab;
    view.address[0] = 0xcd;
    view.used = true;
    view.funds.balance = 30;
    view.funds.spendable_balance = 10;
    view.funds.page = {explorer::PublicWalletUtxo{Hash32{}, 1, 10, false}, explorer::PublicWalletUtxo{Hash32{}, 2, 20, true}};
    view.page = UtxoPage{0, 2, true};
    view.pending_transaction_ids = {Hash32{}};
    const std::string zeros(64, '0');
    const std::string tip = std::string(62, '0') + "ab";
    const std::string address = "cd" + std::string(62, '0');
    // Taken from the chain parameters, so the expected text holds whichever network they describe.
    const std::string network = std::string(consensus::chain_params().network_id);
    const std::string name = std::string(consensus::chain_params().display_name);
    EXPECT_EQ(wallet_view_json(view),
              R"({"network":")" + network + R"(","network_name":")" + name +
                  R"(","heartbeat_height":7,"tip_timestamp":1700000000,"tip_hash":")" + tip +
                  R"(","ledger_blocks":2,"address":")" + address +
                  R"(","used":true,"balance":30,"spendable_balance":10,"utxos":[{"transaction_id":")" + zeros +
                  R"(","output_index":1,"value":10,"reserved":false},{"transaction_id":")" + zeros +
                  R"(","output_index":2,"value":20,"reserved":true}],"pending_transaction_ids":[")" + zeros +
                  R"("],"utxos_truncated":true,"next_utxo_offset":2})");
    // The page still carries 2 as its next offset, yet null must be written: the flag decides, not
    // the stored number.
    view.page.truncated = false;
    EXPECT_TRUE(wallet_view_json(view).ends_with(R"("utxos_truncated":false,"next_utxo_offset":null})"));

    AddressSummariesData summaries;
    summaries.header = view.header;
    summaries.addresses = {view.address};
    // In order: balance 5, spendable 4, count 3 and an empty page. A summary writes the count and
    // no list of outputs.
    summaries.funds = {AddressFunds{5, 4, 3, {}}};
    summaries.used = {false};
    EXPECT_EQ(address_summaries_json(summaries),
              R"({"network":")" + network + R"(","network_name":")" + name +
                  R"(","heartbeat_height":7,"tip_timestamp":1700000000,"tip_hash":")" + tip +
                  R"(","ledger_blocks":2,"addresses":[{"address":")" + address +
                  R"(","used":false,"balance":5,"spendable_balance":4,"utxo_count":3}],"pending_transaction_ids":[]})");
}

}  // namespace
}  // namespace ozra::app::public_api
