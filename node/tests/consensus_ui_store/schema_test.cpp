#include <map>

#include "adapters/consensus_ui_store/tables.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "support/temp_dir.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using sqlite::Connection;

struct ColumnInfo {
    std::string name;
    std::string type;
    bool not_null = false;
    std::optional<std::string> default_value;
    bool primary_key = false;

    // Compares the five members, which lets whole column vectors be compared and lets std::find
    // look for an exact column.
    friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

std::vector<ColumnInfo> columns_of(Connection& connection, const std::string& table) {
    auto info = connection.prepare("PRAGMA table_info(" + table + ")");
    EXPECT_TRUE(info);
    std::vector<ColumnInfo> out;
    while (info->step().value()) {
        // Field 5 is the column's 1-based place in the primary key, or 0 outside it. A key over
        // (height, ticket_id) therefore reports 1 and 2, and both turn into true.
        out.push_back(ColumnInfo{info->column_text(1).value(), info->column_text(2).value(),
                                 info->column_i64(3).value() != 0, info->column_optional_text(4).value(),
                                 info->column_i64(5).value() != 0});
    }
    return out;
}

// Flattens the schema into one string for a before and after comparison. Sorting by name keeps the
// text independent of creation order, and COALESCE covers automatic indexes, whose sql is NULL.
std::string schema_text(Connection& connection) {
    auto rows = connection.prepare("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    std::string out;
    while (rows->step().value()) {
        for (int i = 0; i < 4; ++i) out += rows->column_text(i).value() + "|";
        out += "\n";
    }
    return out;
}

// COUNT(*) yields one row even for an empty table, so the first step has to report a row.
std::int64_t row_count(Connection& connection, const std::string& table) {
    auto rows = connection.prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(rows->step().value());
    return rows->column_i64(0).value();
}

class UiStoreSchema : public ::testing::Test {
protected:
    Connection open() {
        auto connection = store.connect();
        // ASSERT macros return without a value and cannot be used in a function that returns a
        // Connection, so the failure is recorded with EXPECT along with its error chain.
        EXPECT_TRUE(connection) << connection.error().chain();
        return std::move(connection).value();
    }

    // Has to stay declared before store, whose initializer builds the file path from it. Members
    // are destroyed in reverse, so the store also goes first. GoogleTest makes a new fixture for
    // each test, so tests do not share these members.
    ozra::test::TempDir dir;
    ConsensusUiStore store{dir / "ui.sqlite3"};
};

ColumnInfo integer(const char* name) { return {name, "INTEGER", true, std::nullopt, false}; }
ColumnInfo integer_default(const char* name) { return {name, "INTEGER", true, "0", false}; }

// The full Heartbeat layout in declaration order, 23 columns. The first nine are the oldest
// layout, and the migration test slices them off by position, so a new column must not be put
// among them. SQLite reports height as nullable because INTEGER PRIMARY KEY does not set the
// not-null flag by itself.
const std::vector<ColumnInfo> HEARTBEAT_COLUMNS{
    {"height", "INTEGER", false, std::nullopt, true},
    {"block_hash", "TEXT", true, std::nullopt, false},
    {"parent_hash", "TEXT", false, std::nullopt, false},
    integer("timestamp"),
    {"miner_public_key", "TEXT", true, std::nullopt, false},
    {"target", "TEXT", true, std::nullopt, false},
    integer("ticket_count"),
    integer("has_ledger_block"),
    integer("ledger_transaction_count"),
    integer_default("cumulative_ledger_transactions"),
    integer_default("ticket_budget"),
    integer_default("heartbeat_bytes"),
    integer_default("chain_bytes"),
    {"interval_seconds", "INTEGER", false, std::nullopt, false},
    integer_default("minted"),
    integer_default("utxos"),
    integer_default("tracked_tickets"),
    integer_default("ledger_blocks"),
    integer_default("active_tickets"),
    integer_default("ticket_weight"),
    {"ledger_miner_public_key", "TEXT", false, std::nullopt, false},
    integer_default("heartbeat_reward"),
    integer_default("ledger_reward"),
};

TEST_F(UiStoreSchema, CreatesTheTablesOnceAndLeavesACompleteStoreAlone) {
    Connection connection = open();
    ASSERT_TRUE(create_schema(connection));
    EXPECT_EQ(columns_of(connection, "consensus_ui_heartbeats"), HEARTBEAT_COLUMNS);
    EXPECT_EQ(columns_of(connection, "consensus_ui_status"),
              (std::vector<ColumnInfo>{{"id", "INTEGER", false, std::nullopt, true},
                                       integer("height"),
                                       {"tip_hash", "TEXT", true, std::nullopt, false},
                                       integer("ledger_blocks"),
                                       integer("minted"),
                                       integer("tracked_tickets"),
                                       integer("utxos")}));
    // Both key columns carry the primary key flag, since the key is the pair: one height can hold
    // many tickets, and a ticket id can appear again at another height. They are declared NOT NULL
    // explicitly, unlike the single-column id above.
    EXPECT_EQ(columns_of(connection, "consensus_ui_tickets"),
              (std::vector<ColumnInfo>{{"height", "INTEGER", true, std::nullopt, true},
                                       {"ticket_id", "TEXT", true, std::nullopt, true},
                                       {"mining_public_key", "TEXT", true, std::nullopt, false},
                                       integer("budget"),
                                       integer("fee")}));
    // The status table holds the one row with id 1 only.
    EXPECT_FALSE(connection.execute(
        "INSERT INTO consensus_ui_status(id, height, tip_hash, ledger_blocks, minted, tracked_tickets, utxos) "
        "VALUES(2, 0, '', 0, 0, 0, 0)"));

    // Rows go in before the schema is captured, so the second create_schema call runs against a
    // filled store and has to keep both the schema text and the three rows.
    ASSERT_TRUE(test::fill_store(store, test::synthetic_rows(3)));
    const std::string before = schema_text(connection);
    EXPECT_NE(before.find("consensus_ui_tickets_by_key"), std::string::npos);
    ASSERT_TRUE(create_schema(connection));
    EXPECT_EQ(schema_text(connection), before);
    EXPECT_EQ(row_count(connection, "consensus_ui_heartbeats"), 3);
    // The value tells whether columns were added, so false means the table was already complete.
    EXPECT_FALSE(migrate_schema(connection).value());
}

// Stores made by earlier builds keep the text of their CREATE statements, and
// other readers of the file rely on the column order: the texts are fixed.
TEST_F(UiStoreSchema, StatementTextsStayAsEarlierBuildsWroteThem) {
    Connection connection = open();
    ASSERT_TRUE(create_schema(connection));
    auto rows = connection.prepare("SELECT name, sql FROM sqlite_master ORDER BY name");
    ASSERT_TRUE(rows);
    // Keyed by object name, so the comparison does not depend on the order in which tables and
    // indexes were made.
    std::map<std::string, std::string> stored;
    while (rows->step().value()) {
        const std::string name = rows->column_text(0).value();
        // The kept figures' own tables and triggers (figures_test.cpp) are this build's, not earlier ones'.
        if (name.starts_with("ui_")) continue;
        // Automatic indexes have NULL in the sql column; they are stored as an empty string to
        // match their entries in the expected map.
        stored[name] = rows->column_optional_text(1).value().value_or("");
    }
    // SQLite keeps the body of a CREATE statement as written, so line breaks and indentation count
    // in this comparison. An INTEGER PRIMARY KEY is the rowid itself and needs no index, which is
    // why the Heartbeat table has a single automatic index, for its UNIQUE hash, and the status
    // table has none.
    const std::map<std::string, std::string> expected{
        {"consensus_ui_status",
         "CREATE TABLE consensus_ui_status (\n    id INTEGER PRIMARY KEY CHECK(id = 1),\n    height INTEGER NOT NULL,\n"
         "    tip_hash TEXT NOT NULL,\n    ledger_blocks INTEGER NOT NULL,\n    minted INTEGER NOT NULL,\n"
         "    tracked_tickets INTEGER NOT NULL,\n    utxos INTEGER NOT NULL\n)"},
        {"consensus_ui_block_details",
         "CREATE TABLE consensus_ui_block_details (\n    height INTEGER PRIMARY KEY,\n"
         "    block_hash TEXT NOT NULL UNIQUE,\n    detail_json TEXT NOT NULL\n)"},
        {"consensus_ui_heartbeats",
         "CREATE TABLE consensus_ui_heartbeats (\n    height INTEGER PRIMARY KEY,\n    block_hash TEXT NOT NULL UNIQUE,\n"
         "    parent_hash TEXT,\n    timestamp INTEGER NOT NULL,\n    miner_public_key TEXT NOT NULL,\n"
         "    target TEXT NOT NULL,\n    ticket_count INTEGER NOT NULL,\n    has_ledger_block INTEGER NOT NULL,\n"
         "    ledger_transaction_count INTEGER NOT NULL,\n"
         "    cumulative_ledger_transactions INTEGER NOT NULL DEFAULT 0,\n"
         "    ticket_budget INTEGER NOT NULL DEFAULT 0,\n    heartbeat_bytes INTEGER NOT NULL DEFAULT 0,\n"
         "    chain_bytes INTEGER NOT NULL DEFAULT 0,\n    interval_seconds INTEGER,\n"
         "    minted INTEGER NOT NULL DEFAULT 0,\n    utxos INTEGER NOT NULL DEFAULT 0,\n"
         "    tracked_tickets INTEGER NOT NULL DEFAULT 0,\n    ledger_blocks INTEGER NOT NULL DEFAULT 0,\n"
         "    active_tickets INTEGER NOT NULL DEFAULT 0,\n    ticket_weight INTEGER NOT NULL DEFAULT 0,\n"
         "    ledger_miner_public_key TEXT,\n    heartbeat_reward INTEGER NOT NULL DEFAULT 0,\n"
         "    ledger_reward INTEGER NOT NULL DEFAULT 0\n)"},
        {"consensus_ui_tickets",
         "CREATE TABLE consensus_ui_tickets (\n    height INTEGER NOT NULL,\n    ticket_id TEXT NOT NULL,\n"
         "    mining_public_key TEXT NOT NULL,\n    budget INTEGER NOT NULL,\n    fee INTEGER NOT NULL,\n"
         "    PRIMARY KEY(height, ticket_id)\n)"},
        {"consensus_ui_tickets_by_key",
         "CREATE INDEX consensus_ui_tickets_by_key\n    ON consensus_ui_tickets(mining_public_key, height)"},
        // The index SQLite makes for the UNIQUE and composite keys has no text.
        {"sqlite_autoindex_consensus_ui_block_details_1", ""},
        {"sqlite_autoindex_consensus_ui_heartbeats_1", ""},
        {"sqlite_autoindex_consensus_ui_tickets_1", ""},
    };
    // Map equality fails on an extra object as well as on a missing or altered one, so a new table
    // or index whose name lacks the skipped prefix has to be added above.
    EXPECT_EQ(stored, expected);

    // The write statements and the read queries' column lists.
    const std::pair<std::string, std::string> texts[] = {
        {heartbeat_insert(),
         "INSERT INTO consensus_ui_heartbeats(height, block_hash, parent_hash, timestamp, miner_public_key, target, "
         "ticket_count, has_ledger_block, ledger_transaction_count, cumulative_ledger_transactions, ticket_budget, "
         "heartbeat_bytes, chain_bytes, interval_seconds, minted, utxos, tracked_tickets, ledger_blocks, "
         "active_tickets, ticket_weight, ledger_miner_public_key, heartbeat_reward, ledger_reward) VALUES(?1, ?2, ?3, "
         "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)"},
        {block_detail_insert(),
         "INSERT OR REPLACE INTO consensus_ui_block_details(height, block_hash, detail_json) VALUES(?1, ?2, ?3)"},
        {ticket_insert(),
         "INSERT OR REPLACE INTO consensus_ui_tickets(height, ticket_id, mining_public_key, budget, fee) "
         "VALUES(?1, ?2, ?3, ?4, ?5)"},
        {status_upsert(),
         "INSERT INTO consensus_ui_status(id, height, tip_hash, ledger_blocks, minted, tracked_tickets, utxos) "
         "VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET height = excluded.height, "
         "tip_hash = excluded.tip_hash, ledger_blocks = excluded.ledger_blocks, minted = excluded.minted, "
         "tracked_tickets = excluded.tracked_tickets, utxos = excluded.utxos"},
        {heartbeat_list_columns(),
         "height, block_hash, parent_hash, timestamp, miner_public_key, target, ticket_count, has_ledger_block, "
         "ledger_transaction_count, ticket_budget, heartbeat_bytes, chain_bytes, interval_seconds, minted, utxos, "
         "tracked_tickets, ledger_blocks, active_tickets, ticket_weight, ledger_miner_public_key"},
        {metric_columns(),
         "height, timestamp, target, has_ledger_block, ledger_transaction_count, cumulative_ledger_transactions, "
         "heartbeat_bytes, chain_bytes, interval_seconds, minted, utxos, ledger_blocks, active_tickets, "
         "ticket_weight"},
    };
    // Column order matters here because parameters are numbered by position: the Heartbeat insert
    // runs from ?1 to ?23 in table order. The status upsert writes id as the literal 1, so its ?1
    // is height. The Heartbeat read list has 20 columns, leaving out the cumulative transaction
    // count and the two rewards.
    for (const auto& [derived, fixed] : texts) EXPECT_EQ(derived, fixed);

    // Joins names and definitions into one string, so a single comparison covers the order, the
    // spelling and the types.
    std::string migrated;
    for (const auto& column : migration_columns()) {
        migrated += std::string(column.name) + " " + std::string(column.definition) + ";";
    }
    // These are the 14 columns that follow the first nine of the full layout. The NOT NULL ones
    // carry a default because SQLite refuses to add such a column to an existing table without a
    // non-null default; interval_seconds and ledger_miner_public_key are nullable and need none.
    EXPECT_EQ(migrated,
              "cumulative_ledger_transactions INTEGER NOT NULL DEFAULT 0;ticket_budget INTEGER NOT NULL DEFAULT 0;"
              "heartbeat_bytes INTEGER NOT NULL DEFAULT 0;chain_bytes INTEGER NOT NULL DEFAULT 0;"
              "interval_seconds INTEGER;minted INTEGER NOT NULL DEFAULT 0;utxos INTEGER NOT NULL DEFAULT 0;"
              "tracked_tickets INTEGER NOT NULL DEFAULT 0;ledger_blocks INTEGER NOT NULL DEFAULT 0;"
              "active_tickets INTEGER NOT NULL DEFAULT 0;ticket_weight INTEGER NOT NULL DEFAULT 0;"
              "ledger_miner_public_key TEXT;heartbeat_reward INTEGER NOT NULL DEFAULT 0;"
              "ledger_reward INTEGER NOT NULL DEFAULT 0;");
}

TEST_F(UiStoreSchema, MigrationAddsExactlyTheMissingColumnsInOrder) {
    Connection connection = open();
    // The oldest layout: the first nine Heartbeat columns, plus two added by a
    // later layout out of list order.
    ASSERT_TRUE(connection.execute_batch(
        "CREATE TABLE consensus_ui_heartbeats (height INTEGER PRIMARY KEY, block_hash TEXT NOT NULL UNIQUE, "
        "parent_hash TEXT, timestamp INTEGER NOT NULL, miner_public_key TEXT NOT NULL, target TEXT NOT NULL, "
        "ticket_count INTEGER NOT NULL, has_ledger_block INTEGER NOT NULL, ledger_transaction_count INTEGER NOT NULL, "
        "minted INTEGER NOT NULL DEFAULT 0, chain_bytes INTEGER NOT NULL DEFAULT 0);"));
    // The older Heartbeat table already exists and create_schema leaves its columns as they are;
    // the migrate_schema call after it still finds columns to add.
    ASSERT_TRUE(create_schema(connection));
    auto added = migrate_schema(connection);
    ASSERT_TRUE(added) << added.error().chain();
    EXPECT_TRUE(*added);

    // Builds the order a migrated table should have: nine original columns, then the two already
    // present in their odd order, then the rest. That is 9 + 2 + 12 = 23 columns, the same set as
    // a new table but in another order.
    std::vector<ColumnInfo> expected(HEARTBEAT_COLUMNS.begin(), HEARTBEAT_COLUMNS.begin() + 9);
    expected.push_back(integer_default("minted"));
    expected.push_back(integer_default("chain_bytes"));
    // The first nine are found in expected and skipped, so the remaining twelve are appended in
    // list order. For example, cumulative_ledger_transactions lands at index 11, and
    // interval_seconds follows heartbeat_bytes directly because chain_bytes is already placed.
    for (const auto& column : HEARTBEAT_COLUMNS) {
        if (column.name != "minted" && column.name != "chain_bytes" &&
            std::find(expected.begin(), expected.end(), column) == expected.end())
            expected.push_back(column);
    }
    auto actual = columns_of(connection, "consensus_ui_heartbeats");
    EXPECT_EQ(actual, expected);
    // A second run finds nothing missing and reports false, so repeating the migration changes
    // nothing.
    EXPECT_FALSE(migrate_schema(connection).value());
}

TEST_F(UiStoreSchema, StaleRowsAreDiscardedAndCurrentOnesKept) {
    // One scenario: an optional SQL statement that damages a filled store, the force flag to pass,
    // and whether the Heartbeat and ticket rows should then be gone. A null spoil leaves the store
    // as filled.
    struct Case {
        const char* name;
        const char* spoil;  // run after filling three current rows
        bool force;
        bool discarded;
    };
    // Staleness is judged for the store as a whole: one row of three with chain_bytes 0 is enough
    // to drop all three. Force drops the rows even when nothing is wrong with them.
    const Case cases[] = {
        {"current store", nullptr, false, false},
        {"a row without chain bytes", "UPDATE consensus_ui_heartbeats SET chain_bytes = 0 WHERE height = 1", false,
         true},
        {"Heartbeat rows without details", "DELETE FROM consensus_ui_block_details", false, true},
        {"forced", nullptr, true, true},
    };
    // The cases share the fixture's one database file, so each pass fills it again before spoiling
    // it. The first case leaves its rows in place, and the next fill still has to end with three,
    // not six.
    for (const auto& c : cases) {
        auto rows = test::synthetic_rows(3);
        // Puts a single ticket in the store, so the ticket count can tell kept (1) from discarded
        // (0).
        rows[1].tickets = {{test::value_hex(0x71, 1), test::key_hex(1), 1'000'000, 1}};
        ASSERT_TRUE(test::fill_store(store, rows));
        Connection connection = open();
        if (c.spoil) {
            ASSERT_TRUE(connection.execute(c.spoil));
        }
        // Counted after the spoil statement, because one case empties this table itself. The later
        // comparison then shows what discard_stale_rows did to it, which should be nothing.
        const std::int64_t details = row_count(connection, "consensus_ui_block_details");
        // The result says that the call succeeded, not whether rows were dropped, so the outcome
        // is read from the counts below.
        ASSERT_TRUE(discard_stale_rows(connection, c.force)) << c.name;
        EXPECT_EQ(row_count(connection, "consensus_ui_heartbeats"), c.discarded ? 0 : 3) << c.name;
        EXPECT_EQ(row_count(connection, "consensus_ui_tickets"), c.discarded ? 0 : 1) << c.name;
        EXPECT_EQ(row_count(connection, "consensus_ui_block_details"), details) << c.name;
        // The status row stays in each case, even when the Heartbeat and ticket rows are
        // discarded.
        EXPECT_EQ(row_count(connection, "consensus_ui_status"), 1) << c.name;
    }
}

// The reverse of the missing-details case: a detail row with no Heartbeat rows at all. Without
// Heartbeat rows there is nothing to call stale, so the unforced call has to succeed and leave the
// detail row there.
TEST_F(UiStoreSchema, AnEmptyStoreIsNotStale) {
    Connection connection = open();
    ASSERT_TRUE(create_schema(connection));
    ASSERT_TRUE(connection.execute(
        "INSERT INTO consensus_ui_block_details(height, block_hash, detail_json) VALUES(0, 'x', '{}')"));
    ASSERT_TRUE(discard_stale_rows(connection, false));
    EXPECT_EQ(row_count(connection, "consensus_ui_block_details"), 1);
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
