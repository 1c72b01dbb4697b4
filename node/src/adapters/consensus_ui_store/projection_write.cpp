// The write phase of a projection pass: runs without the node lock, in one
// transaction, so readers see the store either before or after the pass.

#include "adapters/consensus_ui_store/columns.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/transaction.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using sqlite::Statement;

Status write_detail(Statement& statement, const ProjectionRow& row) {
    OZRA_TRY(statement.reset());
    OZRA_TRY(statement.bind_u64(1, row.height));
    OZRA_TRY(statement.bind_text(2, row.block_hash));
    OZRA_TRY(statement.bind_text(3, row.detail_json));
    return statement.run();
}

Status write_ticket(Statement& statement, std::uint64_t height, const ProjectedTicket& ticket) {
    OZRA_TRY(statement.reset());
    OZRA_TRY(statement.bind_u64(1, height));
    OZRA_TRY(statement.bind_text(2, ticket.ticket_id));
    OZRA_TRY(statement.bind_text(3, ticket.mining_public_key));
    OZRA_TRY(statement.bind_u64(4, ticket.budget));
    OZRA_TRY(statement.bind_u64(5, ticket.fee));
    return statement.run();
}

Status write_heartbeat(Statement& statement, const ProjectionRow& row) {
    OZRA_TRY(statement.reset());
    OZRA_TRY(statement.bind_u64(1, row.height));
    OZRA_TRY(statement.bind_text(2, row.block_hash));
    OZRA_TRY(bind_optional_text(statement, 3, row.parent_hash));
    OZRA_TRY(statement.bind_u64(4, row.timestamp));
    OZRA_TRY(statement.bind_text(5, row.miner_public_key));
    OZRA_TRY(statement.bind_text(6, row.target));
    OZRA_TRY(statement.bind_u64(7, row.ticket_count));
    OZRA_TRY(statement.bind_i64(8, row.has_ledger_block ? 1 : 0));
    OZRA_TRY(statement.bind_u64(9, row.ledger_transaction_count));
    OZRA_TRY(statement.bind_u64(10, row.cumulative_ledger_transactions));
    OZRA_TRY(statement.bind_u64(11, row.ticket_budget));
    OZRA_TRY(statement.bind_u64(12, row.heartbeat_bytes));
    OZRA_TRY(statement.bind_u64(13, row.chain_bytes));
    OZRA_TRY(bind_optional_u64(statement, 14, row.interval_seconds));
    OZRA_TRY(statement.bind_u64(15, row.minted));
    OZRA_TRY(statement.bind_u64(16, row.utxos));
    OZRA_TRY(statement.bind_u64(17, row.tracked_tickets));
    OZRA_TRY(statement.bind_u64(18, row.ledger_blocks));
    OZRA_TRY(statement.bind_u64(19, row.active_tickets));
    OZRA_TRY(statement.bind_u64(20, row.ticket_weight));
    OZRA_TRY(bind_optional_text(statement, 21, row.ledger_miner_public_key));
    OZRA_TRY(statement.bind_u64(22, row.heartbeat_reward));
    OZRA_TRY(statement.bind_u64(23, row.ledger_reward));
    return statement.run();
}

Status write_status(sqlite::Connection& connection, const ProjectionStatus& status) {
    auto statement = OZRA_TRY(connection.prepare(
        "INSERT INTO consensus_ui_status(id, height, tip_hash, ledger_blocks, minted, tracked_tickets, utxos) "
        "VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET height = excluded.height, "
        "tip_hash = excluded.tip_hash, ledger_blocks = excluded.ledger_blocks, minted = excluded.minted, "
        "tracked_tickets = excluded.tracked_tickets, utxos = excluded.utxos"));
    OZRA_TRY(statement.bind_u64(1, status.height));
    OZRA_TRY(statement.bind_text(2, status.tip_hash));
    OZRA_TRY(statement.bind_u64(3, status.ledger_blocks));
    OZRA_TRY(statement.bind_u64(4, status.minted));
    OZRA_TRY(statement.bind_u64(5, status.tracked_tickets));
    OZRA_TRY(statement.bind_u64(6, status.utxos));
    return statement.run();
}

Status delete_rows_above(sqlite::Connection& connection, std::optional<std::uint64_t> common_height) {
    if (!common_height) {
        OZRA_TRY(connection.execute("DELETE FROM consensus_ui_heartbeats"));
        OZRA_TRY(connection.execute("DELETE FROM consensus_ui_block_details"));
        OZRA_TRY(connection.execute("DELETE FROM consensus_ui_tickets"));
        return {};
    }
    for (const char* sql : {"DELETE FROM consensus_ui_heartbeats WHERE height > ?1",
                            "DELETE FROM consensus_ui_block_details WHERE height > ?1",
                            "DELETE FROM consensus_ui_tickets WHERE height > ?1"}) {
        auto statement = OZRA_TRY(connection.prepare(sql));
        OZRA_TRY(statement.bind_u64(1, *common_height));
        OZRA_TRY(statement.run());
    }
    return {};
}

}  // namespace

Status ConsensusUiStore::apply_projection(const ProjectionBatch& batch) const {
    auto connection = OZRA_TRY(connect());
    auto transaction = OZRA_TRY_CONTEXT(sqlite::Transaction::begin(connection), "starting UI projection");
    OZRA_TRY(delete_rows_above(connection, batch.common_height));

    if (!batch.rows.empty()) {
        auto detail = OZRA_TRY_CONTEXT(
            connection.prepare("INSERT OR REPLACE INTO consensus_ui_block_details(height, block_hash, detail_json) "
                               "VALUES(?1, ?2, ?3)"),
            "persisting block detail");
        auto ticket = OZRA_TRY_CONTEXT(
            connection.prepare("INSERT OR REPLACE INTO consensus_ui_tickets(height, ticket_id, mining_public_key, "
                               "budget, fee) VALUES(?1, ?2, ?3, ?4, ?5)"),
            "persisting ticket purchase");
        auto heartbeat = OZRA_TRY_CONTEXT(
            connection.prepare(
                "INSERT INTO consensus_ui_heartbeats(height, block_hash, parent_hash, timestamp, miner_public_key, "
                "target, ticket_count, has_ledger_block, ledger_transaction_count, cumulative_ledger_transactions, "
                "ticket_budget, heartbeat_bytes, chain_bytes, interval_seconds, minted, utxos, tracked_tickets, "
                "ledger_blocks, active_tickets, ticket_weight, ledger_miner_public_key, heartbeat_reward, "
                "ledger_reward) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                "?18, ?19, ?20, ?21, ?22, ?23)"),
            "projecting Heartbeat " + std::to_string(batch.rows.front().height));
        for (const auto& row : batch.rows) {
            OZRA_TRY_CONTEXT(write_detail(detail, row), "persisting block detail");
            for (const auto& purchase : row.tickets) {
                OZRA_TRY_CONTEXT(write_ticket(ticket, row.height, purchase), "persisting ticket purchase");
            }
            OZRA_TRY_CONTEXT(write_heartbeat(heartbeat, row), "projecting Heartbeat " + std::to_string(row.height));
        }
    }

    OZRA_TRY(write_status(connection, batch.status));
    OZRA_TRY_CONTEXT(transaction.commit(), "committing UI projection");
    return {};
}

}  // namespace ozra::adapters::consensus_ui_store
