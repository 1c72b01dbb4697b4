/*
 * Turns the tables a projection writes into one value that tests can compare with ==.
 * read_contents connects through the store and runs three queries in turn: heartbeats joined with
 * their details, then tickets, then the status row. The first two are sorted, so stores with equal
 * contents give equal vectors whatever order their rows were written in. Tickets come back as a
 * list of their own, and the ticket list inside each row is left as constructed.
 */
#pragma once
// Reads back everything a projection stored, for comparisons in tests.

#include <string>
#include <vector>

#include "adapters/consensus_ui_store/ui_store.hpp"

namespace ozra::adapters::consensus_ui_store::test {

// Keeps the height beside the ticket, so the same ticket stored under another heartbeat counts as
// a difference.
struct StoredTicket {
    std::uint64_t height = 0;
    ProjectedTicket ticket;
    friend bool operator==(const StoredTicket&, const StoredTicket&) = default;
};

struct StoredContents {
    std::vector<ProjectionRow> rows;  // the 23 columns and the detail JSON; tickets apart
    std::vector<StoredTicket> tickets;
    // Empty when the store has no status row, which differs from a status whose numbers are all 0.
    std::optional<ProjectionStatus> status;
    friend bool operator==(const StoredContents&, const StoredContents&) = default;
};

// Checks the type before reading, because SQLite converts a NULL integer column to 0 and an absent
// value would then look like a stored 0.
inline std::optional<std::uint64_t> optional_u64(const sqlite::Statement& s, int i) {
    if (s.column_type(i) == sqlite::ColumnType::null) return std::nullopt;
    return s.column_u64(i).value();
}

inline StoredContents read_contents(const ConsensusUiStore& store) {
    StoredContents out;
    auto db = store.connect();
    EXPECT_TRUE(db) << db.error().chain();
    // The join matches on height and hash, so a detail left over from another block at that height
    // is not taken for this one. Being a LEFT JOIN, it still returns the heartbeat.
    auto rows = db->prepare(
        "SELECT h.height, h.block_hash, h.parent_hash, h.timestamp, h.miner_public_key, h.target, h.ticket_count, "
        "h.has_ledger_block, h.ledger_transaction_count, h.cumulative_ledger_transactions, h.ticket_budget, "
        "h.heartbeat_bytes, h.chain_bytes, h.interval_seconds, h.minted, h.utxos, h.tracked_tickets, h.ledger_blocks, "
        "h.active_tickets, h.ticket_weight, h.ledger_miner_public_key, h.heartbeat_reward, h.ledger_reward, "
        "d.detail_json FROM consensus_ui_heartbeats h LEFT JOIN consensus_ui_block_details d ON d.height = h.height "
        "AND d.block_hash = h.block_hash ORDER BY h.height");
    EXPECT_TRUE(rows) << rows.error().chain();
    while (rows->step().value()) {
        ProjectionRow r;
        // The numbers below are positions in the SELECT list, from 0 for the height to 23 for the
        // detail JSON; a column inserted there shifts every later one.
        const auto& s = *rows;
        r.height = s.column_u64(0).value();
        r.block_hash = s.column_text(1).value();
        r.parent_hash = s.column_optional_text(2).value();
        r.timestamp = s.column_u64(3).value();
        r.miner_public_key = s.column_text(4).value();
        r.target = s.column_text(5).value();
        r.ticket_count = s.column_u64(6).value();
        r.has_ledger_block = s.column_i64(7).value() != 0;
        r.ledger_transaction_count = s.column_u64(8).value();
        r.cumulative_ledger_transactions = s.column_u64(9).value();
        r.ticket_budget = s.column_u64(10).value();
        r.heartbeat_bytes = s.column_u64(11).value();
        r.chain_bytes = s.column_u64(12).value();
        r.interval_seconds = optional_u64(s, 13);
        r.minted = s.column_u64(14).value();
        r.utxos = s.column_u64(15).value();
        r.tracked_tickets = s.column_u64(16).value();
        r.ledger_blocks = s.column_u64(17).value();
        r.active_tickets = s.column_u64(18).value();
        r.ticket_weight = s.column_u64(19).value();
        r.ledger_miner_public_key = s.column_optional_text(20).value();
        r.heartbeat_reward = s.column_u64(21).value();
        r.ledger_reward = s.column_u64(22).value();
        // A NULL here means no matching detail, or one without text; the marker makes that show up
        // in a comparison.
        r.detail_json = s.column_optional_text(23).value().value_or("<missing>");
        out.rows.push_back(std::move(r));
    }
    // Several tickets can share a height, so the id settles their order.
    auto tickets = db->prepare(
        "SELECT height, ticket_id, mining_public_key, budget, fee FROM consensus_ui_tickets ORDER BY height, ticket_id");
    while (tickets->step().value()) {
        out.tickets.push_back(StoredTicket{tickets->column_u64(0).value(),
                                           {tickets->column_text(1).value(), tickets->column_text(2).value(),
                                            tickets->column_u64(3).value(), tickets->column_u64(4).value()}});
    }
    auto status = db->prepare(
        "SELECT tip_hash, height, ledger_blocks, minted, tracked_tickets, utxos FROM consensus_ui_status WHERE id = 1");
    if (status->step().value()) {
        out.status = ProjectionStatus{status->column_text(0).value(), status->column_u64(1).value(),
                                      status->column_u64(2).value(), status->column_u64(3).value(),
                                      status->column_u64(4).value(), status->column_u64(5).value()};
    }
    return out;
}

}  // namespace ozra::adapters::consensus_ui_store::test
