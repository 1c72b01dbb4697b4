// The one description of the store's columns. Every column is named here
// once, with its definition in the schema and the members that hold its value
// in the rows written and read; the statement texts must not change, since
// stores made by earlier builds hold the schema text and are migrated by name.

#include "adapters/consensus_ui_store/tables.hpp"

#include <array>
#include <type_traits>
#include <vector>

#include "adapters/consensus_ui_store/columns.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

constexpr std::string_view STATUS_TABLE = "consensus_ui_status";
constexpr std::string_view BLOCK_DETAIL_TABLE = "consensus_ui_block_details";
constexpr std::string_view HEARTBEAT_TABLE = "consensus_ui_heartbeats";
constexpr std::string_view TICKET_TABLE = "consensus_ui_tickets";

// The index leads with the key and then the height, so the tickets of one mining key can be found
// over a range of heights without scanning the table.
constexpr std::string_view TICKET_INDEX =
    "CREATE INDEX IF NOT EXISTS consensus_ui_tickets_by_key\n    ON consensus_ui_tickets(mining_public_key, height);\n";

constexpr std::string_view INTEGER = "INTEGER NOT NULL";
// The default matters beyond new tables: SQLite refuses to add a NOT NULL column to an existing
// table unless it has a non-null default. A migrated column must therefore use this definition or
// allow null, as interval_seconds and ledger_miner_public_key do.
constexpr std::string_view INTEGER_DEFAULT_0 = "INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view TEXT = "TEXT NOT NULL";

// A Heartbeat column is written from a ProjectionRow and read into the
// explorer's Heartbeat list and the chart series where it belongs to them.
struct HeartbeatColumn : Column<ProjectionRow> {
    // Null when the explorer's Heartbeat list does not read the column; read_by and decode_columns
    // both select by this test.
    Decoder<UiHeartbeat> heartbeat = nullptr;
    // Null when the chart series does not read the column.
    Decoder<UiMetric> metric = nullptr;
};

// Turns a member pointer into the decoder that fills it, and a nullptr argument into a null
// decoder. The two branches return different types, so the choice has to be made with `if
// constexpr`.
template <auto Member>
constexpr auto decoder_of() {
    if constexpr (std::is_same_v<decltype(Member), std::nullptr_t>) {
        return nullptr;
    } else {
        return &decode_value<Member>;
    }
}

// The template arguments name the member written, then the list member, then the chart member. A
// column read by neither leaves both out, as heartbeat_reward does; one read by the charts alone
// must pass nullptr for the list, as cumulative_ledger_transactions does.
template <auto Written, auto InList = nullptr, auto InMetric = nullptr>
constexpr HeartbeatColumn heartbeat_column(std::string_view name, std::string_view definition) {
    return HeartbeatColumn{column<ProjectionRow, Written>(name, definition), decoder_of<InList>(),
                           decoder_of<InMetric>()};
}

using R = ProjectionRow;
using H = UiHeartbeat;
using M = UiMetric;

// The order here drives the schema text, the insert with its bind, and both select lists with
// their decoders. A new column belongs at the end: the entries from MIGRATED_FROM on are what the
// migration adds, so one placed among the first nine would shift ledger_transaction_count into the
// migration and never be added itself.
constexpr std::array<HeartbeatColumn, 23> HEARTBEAT_COLUMNS{{
    heartbeat_column<&R::height, &H::height, &M::height>("height", "INTEGER PRIMARY KEY"),
    heartbeat_column<&R::block_hash, &H::block_hash>("block_hash", "TEXT NOT NULL UNIQUE"),
    heartbeat_column<&R::parent_hash, &H::parent_hash>("parent_hash", "TEXT"),
    heartbeat_column<&R::timestamp, &H::timestamp, &M::timestamp>("timestamp", INTEGER),
    heartbeat_column<&R::miner_public_key, &H::miner_public_key>("miner_public_key", TEXT),
    heartbeat_column<&R::target, &H::target, &M::target>("target", TEXT),
    heartbeat_column<&R::ticket_count, &H::ticket_count>("ticket_count", INTEGER),
    heartbeat_column<&R::has_ledger_block, &H::has_ledger_block, &M::has_ledger_block>("has_ledger_block", INTEGER),
    heartbeat_column<&R::ledger_transaction_count, &H::ledger_transaction_count, &M::ledger_transaction_count>(
        "ledger_transaction_count", INTEGER),
    // Columns from here on were added by later layouts (MIGRATED_FROM).
    heartbeat_column<&R::cumulative_ledger_transactions, nullptr, &M::cumulative_ledger_transactions>(
        "cumulative_ledger_transactions", INTEGER_DEFAULT_0),
    heartbeat_column<&R::ticket_budget, &H::ticket_budget>("ticket_budget", INTEGER_DEFAULT_0),
    heartbeat_column<&R::heartbeat_bytes, &H::heartbeat_bytes, &M::heartbeat_bytes>("heartbeat_bytes",
                                                                                      INTEGER_DEFAULT_0),
    heartbeat_column<&R::chain_bytes, &H::chain_bytes, &M::chain_bytes>("chain_bytes", INTEGER_DEFAULT_0),
    heartbeat_column<&R::interval_seconds, &H::interval_seconds, &M::interval_seconds>("interval_seconds",
                                                                                         "INTEGER"),
    heartbeat_column<&R::minted, &H::minted, &M::minted>("minted", INTEGER_DEFAULT_0),
    heartbeat_column<&R::utxos, &H::utxos, &M::utxos>("utxos", INTEGER_DEFAULT_0),
    heartbeat_column<&R::tracked_tickets, &H::tracked_tickets>("tracked_tickets", INTEGER_DEFAULT_0),
    heartbeat_column<&R::ledger_blocks, &H::ledger_blocks, &M::ledger_blocks>("ledger_blocks", INTEGER_DEFAULT_0),
    heartbeat_column<&R::active_tickets, &H::active_tickets, &M::active_tickets>("active_tickets",
                                                                                   INTEGER_DEFAULT_0),
    heartbeat_column<&R::ticket_weight, &H::ticket_weight, &M::ticket_weight>("ticket_weight", INTEGER_DEFAULT_0),
    heartbeat_column<&R::ledger_miner_public_key, &H::ledger_miner_public_key>("ledger_miner_public_key", "TEXT"),
    heartbeat_column<&R::heartbeat_reward>("heartbeat_reward", INTEGER_DEFAULT_0),
    heartbeat_column<&R::ledger_reward>("ledger_reward", INTEGER_DEFAULT_0),
}};

// The first layout had the columns before this index; the migration adds the rest.
constexpr std::size_t MIGRATED_FROM = 9;

// Filled from the same ProjectionRow as the Heartbeat columns, so one row feeds both tables under
// the same height and hash.
constexpr std::array<Column<ProjectionRow>, 3> BLOCK_DETAIL_COLUMNS{{
    column<R, &R::height>("height", "INTEGER PRIMARY KEY"),
    column<R, &R::block_hash>("block_hash", "TEXT NOT NULL UNIQUE"),
    column<R, &R::detail_json>("detail_json", TEXT),
}};

// A ticket purchase with the height of the block that carries it.
struct TicketRow {
    std::uint64_t height;
    // Borrowed, not copied: the row must not outlive the ticket it was made from.
    const ProjectedTicket& ticket;
};

// The ticket's fields lie behind a reference, so lambdas stand in for member pointers. Those for
// text spell out a reference as their return type, since a deduced one would copy the string on
// each call.
constexpr std::array<Column<TicketRow>, 5> TICKET_COLUMNS{{
    column<TicketRow, &TicketRow::height>("height", INTEGER),
    column<TicketRow, [](const TicketRow& r) -> const std::string& { return r.ticket.ticket_id; }>("ticket_id", TEXT),
    column<TicketRow, [](const TicketRow& r) -> const std::string& { return r.ticket.mining_public_key; }>(
        "mining_public_key", TEXT),
    column<TicketRow, [](const TicketRow& r) { return r.ticket.budget; }>("budget", INTEGER),
    column<TicketRow, [](const TicketRow& r) { return r.ticket.fee; }>("fee", INTEGER),
}};
// The same ticket_id may appear at two heights but not twice at one; there the replacing insert
// keeps the later row.
constexpr std::array<std::string_view, 1> TICKET_CONSTRAINTS{"PRIMARY KEY(height, ticket_id)"};

using S = ProjectionStatus;

// One row only, under id 1.
constexpr std::array<Column<ProjectionStatus>, 7> STATUS_COLUMNS{{
    fixed_column<S>("id", "INTEGER PRIMARY KEY CHECK(id = 1)", "1"),
    column<S, &S::height>("height", INTEGER),
    column<S, &S::tip_hash>("tip_hash", TEXT),
    column<S, &S::ledger_blocks>("ledger_blocks", INTEGER),
    column<S, &S::minted>("minted", INTEGER),
    column<S, &S::tracked_tickets>("tracked_tickets", INTEGER),
    column<S, &S::utxos>("utxos", INTEGER),
}};

// The span only borrows the array. That holds for the column tables passed here, which live as
// long as the program.
template <class C, std::size_t N>
std::span<const C> all(const std::array<C, N>& columns) {
    return std::span<const C>(columns);
}

// The Heartbeat columns that a read model holds, in table order.
template <class Model>
std::vector<HeartbeatColumn> read_by(Decoder<Model> HeartbeatColumn::*decoder) {
    // Holds copies of the matching entries, so the result does not depend on the table it was
    // filtered from.
    std::vector<HeartbeatColumn> out;
    for (const auto& c : HEARTBEAT_COLUMNS) {
        if (c.*decoder) out.push_back(c);
    }
    return out;
}

// Reads a row whose select list was built by read_by with the same decoder member; with any other
// list the positions would not match. The first column that fails to decode ends the work, leaving
// `out` partly filled.
template <class Model>
Status decode_columns(const sqlite::Statement& row, Decoder<Model> HeartbeatColumn::*decoder, Model& out) {
    int index = 0;
    for (const auto& c : HEARTBEAT_COLUMNS) {
        // The index advances only for selected columns, so it counts places in the query, not in
        // the table. For the charts, height, timestamp and target are read at 0, 1 and 2, though
        // they stand at 0, 3 and 5 in HEARTBEAT_COLUMNS.
        if (c.*decoder) OZRA_TRY((c.*decoder)(row, index++, out));
    }
    return {};
}

}  // namespace

const std::string& schema_batch() {
    // Built on the first call and kept, so the returned reference stays valid. The index text
    // comes last because it names the ticket table, which must exist by then.
    static const std::string text = "\n" + create_table_text(STATUS_TABLE, all(STATUS_COLUMNS)) +
                                    create_table_text(BLOCK_DETAIL_TABLE, all(BLOCK_DETAIL_COLUMNS)) +
                                    create_table_text(HEARTBEAT_TABLE, all(HEARTBEAT_COLUMNS)) +
                                    create_table_text(TICKET_TABLE, all(TICKET_COLUMNS),
                                                      std::span<const std::string_view>(TICKET_CONSTRAINTS)) +
                                    std::string(TICKET_INDEX);
    return text;
}

std::span<const MigrationColumn> migration_columns() {
    static const std::vector<MigrationColumn> columns = [] {
        std::vector<MigrationColumn> out;
        // Runs from cumulative_ledger_transactions at 9 to ledger_reward at 22, which gives 14
        // columns in table order.
        for (std::size_t i = MIGRATED_FROM; i < HEARTBEAT_COLUMNS.size(); ++i) {
            out.push_back(MigrationColumn{HEARTBEAT_COLUMNS[i].name, HEARTBEAT_COLUMNS[i].definition});
        }
        return out;
    }();
    return columns;
}

const std::string& heartbeat_insert() {
    // A plain INSERT, unlike those for details and tickets: a height or block hash already stored
    // makes it fail, so rows being replaced must be deleted first.
    static const std::string text = insert_text("INSERT INTO", HEARTBEAT_TABLE, all(HEARTBEAT_COLUMNS));
    return text;
}

// Takes the same column array as heartbeat_insert, which keeps the values in step with the
// statement's parameters; the two must go on sharing it.
Status bind_heartbeat(sqlite::Statement& statement, const ProjectionRow& row) {
    return bind_row(statement, all(HEARTBEAT_COLUMNS), row);
}

const std::string& block_detail_insert() {
    // An existing row with the same height or the same block hash gives way to the new one, since
    // both columns are unique.
    static const std::string text = insert_text("INSERT OR REPLACE INTO", BLOCK_DETAIL_TABLE, all(BLOCK_DETAIL_COLUMNS));
    return text;
}

Status bind_block_detail(sqlite::Statement& statement, const ProjectionRow& row) {
    return bind_row(statement, all(BLOCK_DETAIL_COLUMNS), row);
}

const std::string& ticket_insert() {
    static const std::string text = insert_text("INSERT OR REPLACE INTO", TICKET_TABLE, all(TICKET_COLUMNS));
    return text;
}

Status bind_ticket(sqlite::Statement& statement, std::uint64_t height, const ProjectedTicket& ticket) {
    // The temporary row lives until bind_row returns, long enough for the column lambdas to read
    // the ticket through it.
    return bind_row(statement, all(TICKET_COLUMNS), TicketRow{height, ticket});
}

// The first write inserts the single row; each later one conflicts on id 1 and overwrites that
// row. In the update part `excluded` stands for the values the insert tried to store, so they are
// bound once, and the text goes on as "height = excluded.height, tip_hash = excluded.tip_hash" and
// so forth.
const std::string& status_upsert() {
    static const std::string text = [] {
        std::string out = insert_text("INSERT INTO", STATUS_TABLE, all(STATUS_COLUMNS)) + " ON CONFLICT(id) DO UPDATE SET ";
        const char* separator = "";
        for (const auto& c : STATUS_COLUMNS) {
            // Only columns bound from a status are updated; the id is a constant and the conflict
            // key, so it keeps its value.
            if (!c.bind) continue;
            out += separator + std::string(c.name) + " = excluded." + std::string(c.name);
            separator = ", ";
        }
        return out;
    }();
    return text;
}

Status bind_status(sqlite::Statement& statement, const ProjectionStatus& status) {
    return bind_row(statement, all(STATUS_COLUMNS), status);
}

const std::string& heartbeat_list_columns() {
    // The filtered vector is a temporary that lasts to the end of this statement, so the span over
    // it may be used only while the text is being built.
    static const std::string text = column_list(std::span<const HeartbeatColumn>(read_by(&HeartbeatColumn::heartbeat)));
    return text;
}

// Reads positions 0 to 19 of the row, so the query must put heartbeat_list_columns first; columns
// a caller selects after them are not touched.
Status decode_heartbeat_columns(const sqlite::Statement& row, UiHeartbeat& heartbeat) {
    return decode_columns(row, &HeartbeatColumn::heartbeat, heartbeat);
}

const std::string& metric_columns() {
    static const std::string text = column_list(std::span<const HeartbeatColumn>(read_by(&HeartbeatColumn::metric)));
    return text;
}

// A failed decode returns the error alone, and the partly filled metric is dropped.
Outcome<UiMetric> decode_metric(const sqlite::Statement& row) {
    UiMetric metric;
    OZRA_TRY(decode_columns(row, &HeartbeatColumn::metric, metric));
    return metric;
}

}  // namespace ozra::adapters::consensus_ui_store
