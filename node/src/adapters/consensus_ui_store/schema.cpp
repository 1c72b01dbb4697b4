/*
 * Creates the tables of the UI store, brings an older heartbeats table up to the current columns,
 * and empties a store whose rows can no longer be used. The steps work on a connection passed in
 * by the caller and hand the first failure back through their result. Migration reports whether it
 * added a column, and discarding can be forced or left to its own check.
 */
#include <algorithm>
#include <string>

#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/consensus_ui_store/tables.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/consensus_ui_store/writer_session.hpp"
#include "adapters/sqlite/statement.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

// Reads the first column of the first row as a truth value, where nonzero is true. A query without
// rows gives false, not an error.
Outcome<bool> query_bool(sqlite::Connection& connection, std::string_view sql) {
    auto statement = OZRA_TRY(connection.prepare(sql));
    if (!OZRA_TRY(statement.step())) return false;
    return OZRA_TRY(statement.column_i64(0)) != 0;
}

}  // namespace

Status create_schema(sqlite::Connection& connection) {
    OZRA_TRY_CONTEXT(connection.execute_batch(schema_batch().c_str()), "creating UI schema");
    OZRA_TRY_CONTEXT(connection.execute_batch(figures_schema_batch().c_str()), "creating UI schema");
    return {};
}

Outcome<bool> migrate_schema(sqlite::Connection& connection) {
    std::vector<std::string> present;
    {
        // table_info gives one row per column, with the name at index 1. The inner block ends the
        // statement before the loop below alters the same table. A missing table gives no rows, so
        // the table must exist before this runs.
        auto statement = OZRA_TRY(connection.prepare("PRAGMA table_info(consensus_ui_heartbeats)"));
        while (OZRA_TRY(statement.step())) present.push_back(OZRA_TRY(statement.column_text(1)));
    }
    bool added = false;
    for (const auto& column : migration_columns()) {
        // Skipping names already present makes a second run harmless: it adds nothing and returns
        // false.
        if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
        // Both parts are constants of this file, never outside input.
        OZRA_TRY(connection.execute("ALTER TABLE consensus_ui_heartbeats ADD COLUMN " + std::string(column.name) +
                                    " " + std::string(column.definition)));
        added = true;
    }
    return added;
}

Status discard_stale_rows(sqlite::Connection& connection, bool force) {
    if (!force) {
        // The rows without chain bytes are counted as they are written; only
        // a store whose figures are out of step is searched for them.
        Statements statements(connection);
        const auto kept = OZRA_TRY(kept_table_figures([&](std::string_view sql) { return statements.prepare(sql); }));
        // Kept figures replace the search for zero chain_bytes with a stored count; both branches
        // also call heartbeats without any block details stale. For example, 500 heartbeats and no
        // details are stale, while an empty store is not.
        const bool stale =
            kept ? kept->zero_chain_bytes_rows > 0 ||
                       OZRA_TRY(query_bool(connection,
                                           "SELECT EXISTS(SELECT 1 FROM consensus_ui_heartbeats) AND NOT "
                                           "EXISTS(SELECT 1 FROM consensus_ui_block_details)"))
                 : OZRA_TRY(query_bool(connection,
                                       "SELECT EXISTS(SELECT 1 FROM consensus_ui_heartbeats WHERE chain_bytes = 0) OR "
                                       "(EXISTS(SELECT 1 FROM consensus_ui_heartbeats) AND NOT EXISTS(SELECT 1 FROM "
                                       "consensus_ui_block_details))"));
        if (!stale) return {};
    }
    OZRA_TRY(connection.execute("DELETE FROM consensus_ui_heartbeats"));
    OZRA_TRY(connection.execute("DELETE FROM consensus_ui_tickets"));
    // Runs after both deletes, so that the figures are rebuilt from the emptied tables.
    return rebuild_figures(connection);
}

ConsensusUiStore::ConsensusUiStore(std::filesystem::path path)
    : path_(std::move(path)), writer_(std::make_shared<WriterSession>()) {}

// Each call opens another connection, which the caller owns.
Outcome<sqlite::Connection> ConsensusUiStore::connect() const {
    return OZRA_TRY_CONTEXT(sqlite::Connection::open(path_.string()), "opening UI database " + path_.string());
}

}  // namespace ozra::adapters::consensus_ui_store
