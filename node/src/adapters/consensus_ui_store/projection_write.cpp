// The write phase of a projection pass: runs without the node lock, in one
// transaction, so readers see the store either before or after the pass.

#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/consensus_ui_store/shared_answers.hpp"
#include "adapters/consensus_ui_store/tables.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/consensus_ui_store/writer_session.hpp"
#include "adapters/sqlite/transaction.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using sqlite::Statement;

// Replaces the stored rows above the common height with the batch's rows, then writes the status
// row and the figures, and commits only when every step before it succeeded. The row helpers each
// bind one record to a statement that apply_projection prepares once and reuses for the whole
// batch. That is why they reset it first: SQLite refuses new bindings on a statement that has been
// stepped and not reset. An error in any step returns before the commit is reached.
Status write_detail(Statement& statement, const ProjectionRow& row) {
    OZRA_TRY(statement.reset());
    OZRA_TRY(bind_block_detail(statement, row));
    return statement.run();
}

Status write_ticket(Statement& statement, std::uint64_t height, const ProjectedTicket& ticket) {
    OZRA_TRY(statement.reset());
    OZRA_TRY(bind_ticket(statement, height, ticket));
    return statement.run();
}

Status write_heartbeat(Statement& statement, const ProjectionRow& row) {
    OZRA_TRY(statement.reset());
    OZRA_TRY(bind_heartbeat(statement, row));
    return statement.run();
}

Status write_status(Statements& statements, const ProjectionStatus& status) {
    Statement& statement = *OZRA_TRY(statements.prepare(status_upsert()));
    OZRA_TRY(bind_status(statement, status));
    return statement.run();
}

// Common height 41 keeps row 41 and deletes from 42 up. With no common height the three tables are
// emptied without a condition, because even the lowest bound, height > 0, would leave genesis
// behind.
Status delete_rows_above(Statements& statements, std::optional<std::uint64_t> common_height) {
    if (!common_height) {
        sqlite::Connection& connection = statements.connection();
        OZRA_TRY(connection.execute("DELETE FROM consensus_ui_heartbeats"));
        OZRA_TRY(connection.execute("DELETE FROM consensus_ui_block_details"));
        OZRA_TRY(connection.execute("DELETE FROM consensus_ui_tickets"));
        return {};
    }
    for (const char* sql : {"DELETE FROM consensus_ui_heartbeats WHERE height > ?1",
                            "DELETE FROM consensus_ui_block_details WHERE height > ?1",
                            "DELETE FROM consensus_ui_tickets WHERE height > ?1"}) {
        Statement& statement = *OZRA_TRY(statements.prepare(sql));
        OZRA_TRY(statement.bind_u64(1, *common_height));
        OZRA_TRY(statement.run());
    }
    return {};
}

}  // namespace

Status ConsensusUiStore::apply_projection(const ProjectionBatch& batch) const {
    const StoreWrite writing(path_);
    auto write = [&](sqlite::Connection& connection, Statements& statements) -> Status {
        auto transaction = OZRA_TRY_CONTEXT(sqlite::Transaction::begin(connection), "starting UI projection");
        // Opened while the rows about to be deleted are still stored, and closed by finish once
        // the new rows are in. Keep both calls on their side of the delete and the inserts, since
        // each sees different table contents.
        auto figures = OZRA_TRY(FiguresUpdate::begin(statements, batch.common_height));
        OZRA_TRY(delete_rows_above(statements, batch.common_height));

        // A batch without rows still deletes, writes the status and closes the figures. The check
        // also guards rows.front() below, which is undefined on an empty vector.
        if (!batch.rows.empty()) {
            Statement& detail =
                *OZRA_TRY_CONTEXT(statements.prepare(block_detail_insert()), "persisting block detail");
            Statement& ticket =
                *OZRA_TRY_CONTEXT(statements.prepare(ticket_insert()), "persisting ticket purchase");
            // No row is being written yet, so a failure to prepare is reported under the height of
            // the first one.
            Statement& heartbeat = *OZRA_TRY_CONTEXT(statements.prepare(heartbeat_insert()),
                                                     "projecting Heartbeat " + std::to_string(batch.rows.front().height));
            for (const auto& row : batch.rows) {
                OZRA_TRY_CONTEXT(write_detail(detail, row), "persisting block detail");
                for (const auto& purchase : row.tickets) {
                    OZRA_TRY_CONTEXT(write_ticket(ticket, row.height, purchase), "persisting ticket purchase");
                }
                OZRA_TRY_CONTEXT(write_heartbeat(heartbeat, row),
                                 "projecting Heartbeat " + std::to_string(row.height));
            }
        }

        OZRA_TRY(write_status(statements, batch.status));
        OZRA_TRY(figures.finish(statements, batch.rows));
        // No statement of the pass may still be reading when it commits.
        statements.finish();
        OZRA_TRY_CONTEXT(transaction.commit(), "committing UI projection");
        return {};
    };
    return writer_->run(path_, write);
}

}  // namespace ozra::adapters::consensus_ui_store
