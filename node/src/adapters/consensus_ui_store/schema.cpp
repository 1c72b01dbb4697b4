#include <algorithm>
#include <array>

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/statement.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS consensus_ui_status (
    id INTEGER PRIMARY KEY CHECK(id = 1),
    height INTEGER NOT NULL,
    tip_hash TEXT NOT NULL,
    ledger_blocks INTEGER NOT NULL,
    minted INTEGER NOT NULL,
    tracked_tickets INTEGER NOT NULL,
    utxos INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS consensus_ui_block_details (
    height INTEGER PRIMARY KEY,
    block_hash TEXT NOT NULL UNIQUE,
    detail_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS consensus_ui_heartbeats (
    height INTEGER PRIMARY KEY,
    block_hash TEXT NOT NULL UNIQUE,
    parent_hash TEXT,
    timestamp INTEGER NOT NULL,
    miner_public_key TEXT NOT NULL,
    target TEXT NOT NULL,
    ticket_count INTEGER NOT NULL,
    has_ledger_block INTEGER NOT NULL,
    ledger_transaction_count INTEGER NOT NULL,
    cumulative_ledger_transactions INTEGER NOT NULL DEFAULT 0,
    ticket_budget INTEGER NOT NULL DEFAULT 0,
    heartbeat_bytes INTEGER NOT NULL DEFAULT 0,
    chain_bytes INTEGER NOT NULL DEFAULT 0,
    interval_seconds INTEGER,
    minted INTEGER NOT NULL DEFAULT 0,
    utxos INTEGER NOT NULL DEFAULT 0,
    tracked_tickets INTEGER NOT NULL DEFAULT 0,
    ledger_blocks INTEGER NOT NULL DEFAULT 0,
    active_tickets INTEGER NOT NULL DEFAULT 0,
    ticket_weight INTEGER NOT NULL DEFAULT 0,
    ledger_miner_public_key TEXT,
    heartbeat_reward INTEGER NOT NULL DEFAULT 0,
    ledger_reward INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS consensus_ui_tickets (
    height INTEGER NOT NULL,
    ticket_id TEXT NOT NULL,
    mining_public_key TEXT NOT NULL,
    budget INTEGER NOT NULL,
    fee INTEGER NOT NULL,
    PRIMARY KEY(height, ticket_id)
);
CREATE INDEX IF NOT EXISTS consensus_ui_tickets_by_key
    ON consensus_ui_tickets(mining_public_key, height);
)sql";

struct MigrationColumn {
    const char* name;
    const char* type;
};

// Columns that stores of older layouts lack, in the order they are added.
constexpr std::array<MigrationColumn, 14> MIGRATION_COLUMNS{{
    {"cumulative_ledger_transactions", "INTEGER NOT NULL DEFAULT 0"},
    {"ticket_budget", "INTEGER NOT NULL DEFAULT 0"},
    {"heartbeat_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"chain_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"interval_seconds", "INTEGER"},
    {"minted", "INTEGER NOT NULL DEFAULT 0"},
    {"utxos", "INTEGER NOT NULL DEFAULT 0"},
    {"tracked_tickets", "INTEGER NOT NULL DEFAULT 0"},
    {"ledger_blocks", "INTEGER NOT NULL DEFAULT 0"},
    {"active_tickets", "INTEGER NOT NULL DEFAULT 0"},
    {"ticket_weight", "INTEGER NOT NULL DEFAULT 0"},
    {"ledger_miner_public_key", "TEXT"},
    {"heartbeat_reward", "INTEGER NOT NULL DEFAULT 0"},
    {"ledger_reward", "INTEGER NOT NULL DEFAULT 0"},
}};

Outcome<bool> query_bool(sqlite::Connection& connection, std::string_view sql) {
    auto statement = OZRA_TRY(connection.prepare(sql));
    if (!OZRA_TRY(statement.step())) return false;
    return OZRA_TRY(statement.column_i64(0)) != 0;
}

}  // namespace

Status create_schema(sqlite::Connection& connection) {
    OZRA_TRY_CONTEXT(connection.execute_batch(SCHEMA), "creating UI schema");
    return {};
}

Outcome<bool> migrate_schema(sqlite::Connection& connection) {
    std::vector<std::string> present;
    {
        auto statement = OZRA_TRY(connection.prepare("PRAGMA table_info(consensus_ui_heartbeats)"));
        while (OZRA_TRY(statement.step())) present.push_back(OZRA_TRY(statement.column_text(1)));
    }
    bool added = false;
    for (const auto& column : MIGRATION_COLUMNS) {
        if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
        // Both parts are constants of this file, never outside input.
        OZRA_TRY(connection.execute(std::string("ALTER TABLE consensus_ui_heartbeats ADD COLUMN ") + column.name +
                                    " " + column.type));
        added = true;
    }
    return added;
}

Status discard_stale_rows(sqlite::Connection& connection, bool force) {
    if (!force) {
        const bool stale = OZRA_TRY(query_bool(
            connection,
            "SELECT EXISTS(SELECT 1 FROM consensus_ui_heartbeats WHERE chain_bytes = 0) OR "
            "(EXISTS(SELECT 1 FROM consensus_ui_heartbeats) AND NOT EXISTS(SELECT 1 FROM consensus_ui_block_details))"));
        if (!stale) return {};
    }
    OZRA_TRY(connection.execute("DELETE FROM consensus_ui_heartbeats"));
    OZRA_TRY(connection.execute("DELETE FROM consensus_ui_tickets"));
    return {};
}

Outcome<sqlite::Connection> ConsensusUiStore::connect() const {
    return OZRA_TRY_CONTEXT(sqlite::Connection::open(path_.string()), "opening UI database " + path_.string());
}

}  // namespace ozra::adapters::consensus_ui_store
