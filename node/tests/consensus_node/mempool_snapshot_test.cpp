/*
 * Checks that a node's pending entries survive a trip through a JSON file. Entries are copied out
 * of a node with their fee ranks, cut down until their JSON fits a limit, written, loaded again
 * and offered to another node. FilledNode supplies real entries for the round trip, while large
 * synthetic transactions push the file past its limit. The tests also pin down who gives way:
 * candidates before other entries, then the cheapest per byte, and on restore a transaction that
 * wants a ticket's input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/consensus_node/mempool_snapshot.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"
#include "consensus_node/node_fixture.hpp"
#include "json/json.hpp"

namespace ozra::app::consensus_node::test {
namespace {

namespace mempool_file = adapters::consensus_local_state;
using consensus::OutPoint;
using consensus::Output;
using consensus::Sidecar;
using consensus::TicketTransaction;
using consensus::Transaction;

// At main height 29: five transfers, three tickets and one signed candidate.
struct FilledNode {
    // Members are initialised in the order declared, so the directory has to come before the node
    // and the node before the funds read from its state.
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(29));
    std::vector<std::pair<OutPoint, Output>> funds = outputs_of(node.tip_state(), address_of(keys().miner));

    // Outputs 0 to 4 fund transfers, 5 to 7 tickets and 9 the candidate, so no two entries share
    // an input. GoogleTest's ASSERT macros cannot be used in a constructor, hence EXPECT.
    FilledNode() {
        for (std::size_t i = 0; i < 5; ++i) {
            // The fees run from 1,000 to 1,004, which makes the first transfer the cheapest one
            // that the fitting test looks for.
            EXPECT_TRUE(node.submit_transaction(transfer(keys().miner, funds[i].first, funds[i].second.value,
                                                         address_of(keys().recipient), 500'000, 1'000 + i)));
        }
        for (std::size_t i = 5; i < 8; ++i) {
            EXPECT_TRUE(node.submit_ticket(ticket(keys().miner, funds[i].first, funds[i].second.value, 4'000'000,
                                                  5'000, 20, static_cast<std::uint8_t>(i))));
        }
        const consensus::Winner winner = (*node.next_winners())->winners.at(0);
        Sidecar s;
        s.header = canonical_empty_fallback(winner).header;
        s.transactions = {transfer(keys().miner, funds[9].first, funds[9].second.value, address_of(keys().recipient),
                                   500'000, 2'000)};
        // With a single transaction there is no order to settle. The root goes in before signing,
        // because the signature is made over the finished header.
        s.header.transactions_root = consensus::merkle_root(std::vector<Hash32>{consensus::transaction_id(s.transactions[0])});
        s.header.signature = keys().miner.sign(s.header.signing_digest());
        EXPECT_EQ(node.submit_candidate(s).value(), true);
    }
};

TEST(MempoolSnapshot, SaveAndRestoreThroughARealFile) {
    FilledNode filled;
    const auto path = filled.dir / "mempool.json";
    auto saved = write_pending_entries(path, copy_pending_entries(filled.node));
    ASSERT_TRUE(saved) << saved.error().chain();
    // Five transfers, three tickets and one candidate.
    EXPECT_EQ(saved->saved, 9u);
    EXPECT_EQ(saved->left_out, 0u);

    auto loaded = mempool_file::load_mempool(path);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(loaded->transactions, filled.node.pending_transactions());
    EXPECT_EQ(loaded->tickets, filled.node.pending_tickets());
    EXPECT_EQ(loaded->candidates, filled.node.pending_candidates());

    // Into a node on the same tip: everything comes back, tickets first.
    ozra::test::TempDir same_dir;
    TestNode same = open_node(same_dir, main_up_to(29));
    const RestoredMempool restored = restore_snapshot(same, *loaded);
    EXPECT_EQ(restore_line(restored), "mempool: restored 9 of 9 saved entries");
    EXPECT_EQ(same.pending_transactions(), filled.node.pending_transactions());
    EXPECT_EQ(same.pending_tickets(), filled.node.pending_tickets());
    // Fees and sizes are not part of the loaded snapshot passed in here, so equal maps show that
    // admission worked out the same values again.
    EXPECT_EQ(same.transactions().fees(), filled.node.transactions().fees());
    EXPECT_EQ(same.tickets().fees(), filled.node.tickets().fees());
    EXPECT_EQ(broken_invariant(same), "");

    // Into a node one block further: the block spent one saved input and left
    // the candidate's slot behind.
    ozra::test::TempDir later_dir;
    TestNode later = open_node(later_dir, main_up_to(30));
    // Any input of that block's first transaction would be gone from the later node's state, so a
    // saved transfer using it can no longer be admitted.
    const OutPoint spent = fixture().main()[29].sidecar->transactions[0].inputs[0].previous_output;
    // Whether a saved transfer uses that output depends on the fixture's chain, so it is looked up
    // instead of assumed.
    const bool saved_spends_it = std::any_of(loaded->transactions.begin(), loaded->transactions.end(),
                                             [&](const Transaction& tx) { return tx.inputs[0].previous_output == spent; });
    const RestoredMempool partly = restore_snapshot(later, *loaded);
    EXPECT_EQ(partly.saved, 9u);
    // The candidate is always lost, which leaves 8, or 7 if a saved transfer used the spent
    // output.
    EXPECT_EQ(partly.admitted, 9u - 1u - (saved_spends_it ? 1u : 0u));
    EXPECT_TRUE(later.candidate_pool().empty());
    EXPECT_EQ(broken_invariant(later), "");

    // Nothing saved means no line to log at all, not a line saying 0 of 0.
    EXPECT_EQ(restore_line(RestoredMempool{0, 0}), std::nullopt);
}

TEST(MempoolSnapshot, ATicketKeepsAnInputThatASavedTransactionAlsoSpends) {
    FilledNode filled;
    PendingEntries entries = copy_pending_entries(filled.node);
    const auto& f = filled.funds[5];  // spent by a saved ticket
    entries.snapshot.transactions.push_back(
        transfer(keys().miner, f.first, f.second.value, address_of(keys().recipient), 500'000, 1'000));
    ozra::test::TempDir dir;
    TestNode node = open_node(dir, main_up_to(29));
    const RestoredMempool restored = restore_snapshot(node, entries.snapshot);
    // Nine entries plus the added transfer. The tickets go in first and reserve their inputs, so
    // the transfer is the one turned away and nine remain.
    EXPECT_EQ(restored.saved, 10u);
    EXPECT_EQ(restored.admitted, 9u);
    EXPECT_EQ(node.ticket_pool().size(), 3u);
}

// A synthetic transaction of about `outputs` × 150 bytes of JSON.
Transaction synthetic(std::uint32_t n, std::size_t outputs) {
    Transaction tx;
    consensus::Input input;
    input.previous_output.transaction_id.fill(0xEE);
    input.previous_output.output_index = n;
    input.condition.value = consensus::KeyRef{0, Hash32{}};
    input.witness.value = consensus::Witness::Key{Bytes(64, 0xAB)};
    tx.inputs.push_back(input);
    Output out;
    out.owner.fill(0xFF);
    out.value = 4'000'000'000'000'000ULL + n;
    tx.outputs.assign(outputs, out);
    return tx;
}

std::uint64_t json_length(const mempool_file::MempoolSnapshot& snapshot) { return json::to_json(snapshot).size(); }

TEST(MempoolSnapshot, FittingLeavesOutCandidatesFirstThenTheCheapestPerByte) {
    FilledNode filled;
    const PendingEntries all = copy_pending_entries(filled.node);
    const std::uint64_t full = json_length(all.snapshot);

    PendingEntries exact = all;
    // The limit is inclusive: a snapshot of exactly that length loses nothing.
    EXPECT_EQ(fit_snapshot(exact, full), 0u);
    EXPECT_EQ(exact.snapshot, all.snapshot);

    PendingEntries one_less = all;
    // A single missing byte costs the whole candidate, while transfers and tickets stay untouched.
    EXPECT_EQ(fit_snapshot(one_less, full - 1), 1u);
    EXPECT_TRUE(one_less.snapshot.candidates.empty());
    EXPECT_EQ(one_less.snapshot.transactions, all.snapshot.transactions);
    EXPECT_EQ(one_less.snapshot.tickets, all.snapshot.tickets);

    // Without the candidate, one byte less costs the cheapest entry per byte:
    // the transfer paying 1,000 (tickets pay 5,000).
    PendingEntries tighter = all;
    // Cleared by hand so that the next cut has to fall on a transfer or a ticket.
    tighter.snapshot.candidates.clear();
    const std::uint64_t without_candidate = json_length(tighter.snapshot);
    EXPECT_EQ(fit_snapshot(tighter, without_candidate - 1), 1u);
    EXPECT_EQ(tighter.snapshot.tickets, all.snapshot.tickets);
    ASSERT_EQ(tighter.snapshot.transactions.size(), 4u);
    for (const Transaction& tx : tighter.snapshot.transactions) {
        // The fee is looked up by id in the node the entries came from, because the transactions
        // themselves do not carry it.
        EXPECT_NE(filled.node.transactions().fees().at(consensus::transaction_id(tx)).fee, 1'000u);
    }
    EXPECT_LE(json_length(tighter.snapshot), without_candidate - 1);
}

TEST(MempoolSnapshot, APoolBeyondTheReadLimitIsSavedWithinIt) {
    // About 73 MiB of JSON: 70 transactions of 7,000 outputs, each paying i.
    PendingEntries entries;
    for (std::uint32_t i = 0; i < 70; ++i) {
        Transaction tx = synthetic(i, 7'000);
        // Each transaction gets a rank with its id, fee and size. Sizes are practically equal, so
        // the rate rises with i and the first ones are the cheapest.
        entries.transaction_ranks.push_back(
            SavedEntryRank{consensus::transaction_id(tx), EntryFee{1'000 + i, tx.canonical(true).size()}});
        entries.snapshot.transactions.push_back(std::move(tx));
    }
    Sidecar candidate;
    candidate.transactions.push_back(synthetic(1'000, 10));
    entries.snapshot.candidates.push_back(candidate);
    // Without this the rest would prove nothing, as a snapshot below the limit is never cut.
    ASSERT_GT(json_length(entries.snapshot), mempool_file::MEMPOOL_FILE_LIMIT);

    ozra::test::TempDir dir;
    const auto path = dir / "mempool.json";
    auto saved = write_pending_entries(path, entries);
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_LE(std::filesystem::file_size(path), mempool_file::MEMPOOL_FILE_LIMIT);
    auto loaded = mempool_file::load_mempool(path);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_TRUE(loaded->candidates.empty());
    EXPECT_EQ(saved->saved, loaded->transactions.size());
    // 70 transactions and the one candidate make 71 entries.
    EXPECT_EQ(saved->left_out, 71u - loaded->transactions.size());

    // The highest payers stayed, in pool order, and one more would not fit.
    const std::size_t kept = loaded->transactions.size();
    ASSERT_GT(kept, 0u);
    // At least one transaction must have been left out, or the index 70 - kept - 1 used below
    // would not exist.
    ASSERT_LT(kept, 70u);
    for (std::size_t i = 0; i < kept; ++i) {
        // With 60 kept, for example, these are the entries 10 to 69 of the original list.
        EXPECT_EQ(loaded->transactions[i], entries.snapshot.transactions[70 - kept + i]);
    }
    mempool_file::MempoolSnapshot one_more = *loaded;
    // Puts back the best payer among those left out. The result must break the limit, which shows
    // that no more was dropped than needed.
    one_more.transactions.insert(one_more.transactions.begin(), entries.snapshot.transactions[70 - kept - 1]);
    EXPECT_GT(json_length(one_more), mempool_file::MEMPOOL_FILE_LIMIT);
}

TEST(MempoolSnapshot, TheWriterRefusesAFileThatCouldNotBeReadBack) {
    ozra::test::TempDir dir;
    const auto path = dir / "mempool.json";
    // An empty snapshot is written first so that there is an earlier file to compare with after
    // the refusal.
    ASSERT_TRUE(mempool_file::save_mempool(path, {}));
    const std::string before = ozra::test::read_file(path);
    mempool_file::MempoolSnapshot huge;
    // Handed straight to the writer with no fitting step before it, so the limit has to be
    // enforced by save_mempool() itself.
    for (std::uint32_t i = 0; i < 70; ++i) huge.transactions.push_back(synthetic(i, 7'000));
    auto refused = mempool_file::save_mempool(path, huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), path.string() + " exceeds 67108864 bytes");
    // The refusal leaves the earlier file as it was, byte for byte.
    EXPECT_EQ(ozra::test::read_file(path), before);
}

}  // namespace
}  // namespace ozra::app::consensus_node::test
