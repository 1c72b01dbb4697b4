/*
 * Checks the rows mempool_view makes from a tip state, a map of pending transactions and a map of
 * mining tickets. The tests build their entries in memory, file them under their own ids and
 * compare most rows as exact JSON text. Fees depend on the tip: an input found there gives a
 * number, a missing one gives null. The last test overfills both maps to pin the cap of 200 rows a
 * list.
 */
#include <algorithm>

#include "app/explorer/mempool_view.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "json/record.hpp"
#include "support/filled.hpp"

namespace ozra::app::explorer {
namespace {

using consensus::Condition;
using consensus::Input;
using consensus::KeyRef;
using consensus::OutPoint;
using consensus::Output;
using consensus::Transaction;
using consensus::Witness;
using ozra::test::filled;

// Builds a transaction with one input and one output. The fee is not set anywhere: it is the value
// of `previous` on the tip less `output_value`.
Transaction spend(const OutPoint& previous, std::uint64_t output_value) {
    Transaction tx;
    tx.inputs = {Input{previous, Condition{KeyRef{0, filled(0xa1)}}, Witness{Witness::Key{Bytes{1}}}}};
    tx.outputs = {Output{filled(0xb1), output_value}};
    return tx;
}

TEST(MempoolView, AnEmptyMempool) {
    EXPECT_EQ(json::to_json(mempool_view({}, {}, {})), "{\"ledger_transactions\":[],\"mining_tickets\":[]}");
}

TEST(MempoolView, ValuesEntriesAgainstTheTip) {
    consensus::ConsensusState tip;
    // This output of 10 is spent by both the paid transaction (10 - 9 = 1) and the ticket (10 - 6
    // = 4). Each entry is valued against the tip alone, so the shared input changes neither fee.
    tip.utxos.insert_or_assign(OutPoint{filled(1), 0}, Output{filled(0xa1), 10});
    const Transaction paid = spend(OutPoint{filled(1), 0}, 9);     // fee 1
    const Transaction unknown = spend(OutPoint{filled(2), 0}, 4);  // input not on the tip
    consensus::TicketTransaction ticket;
    ticket.duration = 1'440;
    ticket.budget = 6;
    ticket.inputs = {consensus::TicketInput{OutPoint{filled(1), 0}, filled(0xa1), {}}};
    ticket.mining_public_key = filled(0xcc);

    const std::map<Hash32, Transaction> pending{{consensus::transaction_id(paid), paid},
                                                {consensus::transaction_id(unknown), unknown}};
    const MempoolView view = mempool_view(tip, pending, {{ticket.id(), ticket}});
    ASSERT_EQ(view.ledger_transactions.size(), 2u);
    // The ids are hashes, so a row's position is not known beforehand and the id decides which
    // text to expect. A fee of 1 is not divided: ledger_winner gets 1 and heartbeat_miner 0.
    for (const auto& row : view.ledger_transactions) {
        const std::string text = json::to_json(row);
        if (row.id == hex(consensus::transaction_id(paid))) {
            EXPECT_EQ(text, "{\"id\":\"" + row.id +
                                "\",\"version\":3,\"input_count\":1,\"output_count\":1,\"total_output\":9,\"fee\":1,"
                                "\"fee_split\":{\"heartbeat_miner\":{\"value\":0,\"owner\":null},"
                                "\"ledger_winner\":{\"value\":1,\"owner\":null}}}");
        } else {
            EXPECT_EQ(text, "{\"id\":\"" + row.id +
                                "\",\"version\":3,\"input_count\":1,\"output_count\":1,\"total_output\":4,\"fee\":null,"
                                "\"fee_split\":null}");
        }
    }
    ASSERT_EQ(view.mining_tickets.size(), 1u);
    EXPECT_EQ(json::to_json(view.mining_tickets[0]),
              "{\"id\":\"" + hex(ticket.id()) +
                  "\",\"version\":3,\"budget\":6,\"duration\":1440,\"lifecycle_heartbeats\":1449,\"fee\":4,"
                  "\"mining_public_key\":\"" + hex(filled(0xcc)) + "\"}");
}

TEST(MempoolView, ShowsTheTwoHundredSmallestIds) {
    std::map<Hash32, Transaction> pending;
    std::map<Hash32, consensus::TicketTransaction> tickets;
    for (std::uint8_t i = 0; i < 250; ++i) {
        // The index goes into both the spent outpoint and the output value, and below into the
        // ticket budget, to keep the entries distinct.
        const Transaction tx = spend(OutPoint{filled(i), 0}, i);
        pending.emplace(consensus::transaction_id(tx), tx);
        consensus::TicketTransaction ticket;
        ticket.budget = i;
        tickets.emplace(ticket.id(), ticket);
    }
    const MempoolView view = mempool_view({}, pending, tickets);
    std::vector<std::string> ids;
    for (const auto& [id, tx] : pending) ids.push_back(hex(id));
    // Sorted by hex text and cut to 200, so the comparison below checks the order of the rows as
    // well as their choice.
    std::sort(ids.begin(), ids.end());
    ids.resize(200);
    std::vector<std::string> shown;
    for (const auto& row : view.ledger_transactions) shown.push_back(row.id);
    EXPECT_EQ(shown, ids);
    ASSERT_EQ(view.mining_tickets.size(), 200u);
    EXPECT_EQ(view.mining_tickets.front().id, hex(tickets.begin()->first));
}

}  // namespace
}  // namespace ozra::app::explorer
