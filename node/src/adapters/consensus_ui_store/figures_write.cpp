// Keeping the figures in step with the rows. A projection pass deletes the
// rows above the common height and appends rows at the top, so each span
// loses the deleted rows, then moves its covered heights to the new window:
// rows leave at the bottom and enter at either end. Only the rows that
// change hands are read, a few per block; a span whose window moved past
// everything it covered is counted afresh.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/sqlite/error.hpp"
#include "adapters/sqlite/transaction.hpp"

namespace ozra::adapters::consensus_ui_store {

// Carries the kept figures across a projection write as signed differences, and recounts them from
// the rows when that cannot be done. FiguresUpdate::begin gathers what the rows about to be
// deleted take away from each span; finish moves each span to its window under the new top, and
// flush merges the net difference into the stored tables. A difference the tables cannot cover
// shows that the figures were out of step, and finish then rebuilds them. keep_table comes last,
// since it declares all row changes counted so far to be included. Apart from
// bring_figures_in_step, the work runs in the caller's transaction.
struct FiguresUpdate::Change {
    // Rows taken away count negative, so one Change can hold rows leaving and rows entering, and
    // equal ones cancel out before anything is written.
    std::int64_t heartbeats = 0;
    std::int64_t ledger_blocks = 0;
    std::int64_t heartbeat_rewards = 0;
    std::int64_t ledger_rewards = 0;
    // (role, key) to (entries, amount, fees).
    std::map<std::pair<int, std::string>, std::array<std::int64_t, 3>> keys;
    // Timestamp to entries.
    std::map<std::int64_t, std::int64_t> times;
};

namespace {

using sqlite::Statement;
using Change = FiguresUpdate::Change;

// Changes held in memory before they are written, while a large range is counted.
constexpr std::size_t CHANGES_PER_FLUSH = 65'536;
// An upper bound above every stored height.
constexpr std::uint64_t ABOVE_ALL = std::numeric_limits<std::uint64_t>::max();

// The triggers name consensus_ui_heartbeats and consensus_ui_tickets, so those tables must exist
// before this batch runs. They fire per row: inserting ten rows raises writes_seen by 10. INSERT
// OR IGNORE leaves the counters of an existing store alone. The column order of
// ui_span_keys_ranked is the one the leaderboard query sorts by, and has to change together with
// it.
constexpr const char* FIGURES_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS ui_figures (
    id INTEGER PRIMARY KEY CHECK(id = 1),
    writes_seen INTEGER NOT NULL,
    writes_kept INTEGER NOT NULL,
    heartbeat_rows INTEGER NOT NULL,
    zero_chain_bytes_rows INTEGER NOT NULL
);
INSERT OR IGNORE INTO ui_figures(id, writes_seen, writes_kept, heartbeat_rows, zero_chain_bytes_rows)
    VALUES(1, 1, 0, 0, 0);
CREATE TABLE IF NOT EXISTS ui_span_figures (
    span INTEGER PRIMARY KEY,
    first_height INTEGER NOT NULL,
    last_height INTEGER NOT NULL,
    heartbeats INTEGER NOT NULL,
    ledger_blocks INTEGER NOT NULL,
    heartbeat_rewards INTEGER NOT NULL,
    ledger_rewards INTEGER NOT NULL,
    heartbeat_miners INTEGER NOT NULL,
    ledger_winners INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ui_span_keys (
    span INTEGER NOT NULL,
    role INTEGER NOT NULL,
    public_key TEXT NOT NULL,
    entries INTEGER NOT NULL,
    amount INTEGER NOT NULL,
    fees INTEGER NOT NULL,
    PRIMARY KEY(span, role, public_key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ui_span_keys_ranked ON ui_span_keys(span, role, entries DESC, amount DESC, public_key);
CREATE TABLE IF NOT EXISTS ui_span_times (
    span INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    entries INTEGER NOT NULL,
    PRIMARY KEY(span, timestamp)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS ui_figures_heartbeat_insert AFTER INSERT ON consensus_ui_heartbeats
    BEGIN UPDATE ui_figures SET writes_seen = writes_seen + 1; END;
CREATE TRIGGER IF NOT EXISTS ui_figures_heartbeat_delete AFTER DELETE ON consensus_ui_heartbeats
    BEGIN UPDATE ui_figures SET writes_seen = writes_seen + 1; END;
CREATE TRIGGER IF NOT EXISTS ui_figures_heartbeat_update AFTER UPDATE ON consensus_ui_heartbeats
    BEGIN UPDATE ui_figures SET writes_seen = writes_seen + 1; END;
CREATE TRIGGER IF NOT EXISTS ui_figures_ticket_insert AFTER INSERT ON consensus_ui_tickets
    BEGIN UPDATE ui_figures SET writes_seen = writes_seen + 1; END;
CREATE TRIGGER IF NOT EXISTS ui_figures_ticket_delete AFTER DELETE ON consensus_ui_tickets
    BEGIN UPDATE ui_figures SET writes_seen = writes_seen + 1; END;
CREATE TRIGGER IF NOT EXISTS ui_figures_ticket_update AFTER UPDATE ON consensus_ui_tickets
    BEGIN UPDATE ui_figures SET writes_seen = writes_seen + 1; END;
)";

// Carries no SQLite code, which is how rebuild_figures tells a sum that does not fit from a
// failure of the database.
Unexpected<Error> figures_overflow() { return fail("screen-data figures overflow"); }

// On overflow the builtin still stores the wrapped result in `total`, so after a failure the total
// must not be used; callers give up the whole count.
Status add_signed(std::int64_t& total, std::int64_t change) {
    if (__builtin_add_overflow(total, change, &total)) return figures_overflow();
    return {};
}

// `sign` is 1 or -1. The multiplication can overflow for one value alone: -2^63 times -1 does not
// fit in 64 bits.
Status add_signed_scaled(std::int64_t& total, std::int64_t value, int sign) {
    std::int64_t change = 0;
    if (__builtin_mul_overflow(value, sign, &change)) return figures_overflow();
    return add_signed(total, change);
}

// The values of a Heartbeat row that the figures count.
struct CountedRow {
    std::uint64_t height = 0;
    std::int64_t timestamp = 0;
    std::string miner;
    // None when the row's ledger_miner_public_key is NULL; the row then counts for no winner.
    std::optional<std::string> winner;
    std::int64_t has_ledger_block = 0;
    std::int64_t heartbeat_reward = 0;
    std::int64_t ledger_reward = 0;
    // Not part of a span's figures; begin uses it to keep the number of rows whose value is 0.
    std::int64_t chain_bytes = 0;
};

// The height is not counted itself: begin needs it to tell which spans held the ticket.
struct CountedTicket {
    std::uint64_t height = 0;
    std::string buyer;
    std::int64_t budget = 0;
    std::int64_t fee = 0;
};

// A key not met before starts from zeros. A ticket with budget 500 and fee 3 adds (1, 500, 3) with
// sign 1 and (-1, -500, -3) with sign -1.
Status count_key(Change& change, KeyRole role, const std::string& key, std::array<std::int64_t, 3> values, int sign) {
    auto& entry = change.keys[{static_cast<int>(role), key}];
    for (std::size_t i = 0; i < entry.size(); ++i) OZRA_TRY(add_signed_scaled(entry[i], values[i], sign));
    return {};
}

// A row with miner A, reward 50, winner B and ledger reward 200 adds 1 heartbeat, (1, 50, 0) for A
// as miner, (1, 200, 0) for B as winner and one entry of its timestamp. If A also won, the two
// roles stay separate entries.
Status count_row(Change& change, const CountedRow& row, int sign) {
    OZRA_TRY(add_signed(change.heartbeats, sign));
    OZRA_TRY(add_signed_scaled(change.ledger_blocks, row.has_ledger_block, sign));
    OZRA_TRY(add_signed_scaled(change.heartbeat_rewards, row.heartbeat_reward, sign));
    OZRA_TRY(add_signed_scaled(change.ledger_rewards, row.ledger_reward, sign));
    OZRA_TRY(count_key(change, KeyRole::heartbeat_miner, row.miner, {1, row.heartbeat_reward, 0}, sign));
    if (row.winner) OZRA_TRY(count_key(change, KeyRole::ledger_winner, *row.winner, {1, row.ledger_reward, 0}, sign));
    OZRA_TRY(add_signed(change.times[row.timestamp], sign));
    return {};
}

// Tickets change per key figures alone; a span has no ticket totals.
Status count_ticket(Change& change, const CountedTicket& ticket, int sign) {
    return count_key(change, KeyRole::ticket_buyer, ticket.buyer, {1, ticket.budget, ticket.fee}, sign);
}

// The rows, and below the tickets, of heights from..to (to above 2^63 - 1: no upper bound).
template <class Visit>
Status read_rows(Statements& statements, std::uint64_t from, std::uint64_t to, Visit visit) {
    // The statement is shared by its SQL text, so `visit` must not start another read_rows on the
    // same Statements: that would reset this cursor in the middle of the walk. Flushing from
    // `visit` is fine, as flush uses other texts. Both bounds are inclusive, and from > to visits
    // nothing.
    Statement& rows = *OZRA_TRY(statements.prepare(
        "SELECT height, timestamp, miner_public_key, ledger_miner_public_key, has_ledger_block, heartbeat_reward, "
        "ledger_reward, chain_bytes FROM consensus_ui_heartbeats WHERE height BETWEEN ?1 AND ?2 ORDER BY height"));
    OZRA_TRY(rows.bind_u64_capped(1, from));
    OZRA_TRY(rows.bind_u64_capped(2, to));
    while (OZRA_TRY(rows.step())) {
        CountedRow row;
        row.height = OZRA_TRY(rows.column_u64(0));
        row.timestamp = OZRA_TRY(rows.column_i64(1));
        row.miner = OZRA_TRY(rows.column_text(2));
        row.winner = OZRA_TRY(rows.column_optional_text(3));
        row.has_ledger_block = OZRA_TRY(rows.column_i64(4));
        row.heartbeat_reward = OZRA_TRY(rows.column_i64(5));
        row.ledger_reward = OZRA_TRY(rows.column_i64(6));
        row.chain_bytes = OZRA_TRY(rows.column_i64(7));
        OZRA_TRY(visit(row));
    }
    return {};
}

template <class Visit>
Status read_tickets(Statements& statements, std::uint64_t from, std::uint64_t to, Visit visit) {
    // Left unsorted, since the sums do not depend on the order in which tickets arrive. The rule
    // about nested reads holds here too.
    Statement& tickets = *OZRA_TRY(statements.prepare(
        "SELECT height, mining_public_key, budget, fee FROM consensus_ui_tickets WHERE height BETWEEN ?1 AND ?2"));
    OZRA_TRY(tickets.bind_u64_capped(1, from));
    OZRA_TRY(tickets.bind_u64_capped(2, to));
    while (OZRA_TRY(tickets.step())) {
        CountedTicket ticket;
        ticket.height = OZRA_TRY(tickets.column_u64(0));
        ticket.buyer = OZRA_TRY(tickets.column_text(1));
        ticket.budget = OZRA_TRY(tickets.column_i64(2));
        ticket.fee = OZRA_TRY(tickets.column_i64(3));
        OZRA_TRY(visit(ticket));
    }
    return {};
}


// Writes a change into the span's tables and totals. False when it would
// take away what the figures do not hold: they were out of step.
Outcome<bool> flush(Statements& statements, SpanFigures& span, Change& change) {
    const auto span_value = static_cast<std::int64_t>(span.span);
    for (const auto& [role_key, values] : change.keys) {
        // Leaving and entering rows cancelled out, as when a replaced block has the same miner and
        // reward: (-1, -50, 0) and (1, 50, 0). The stored row is already right.
        if (values == std::array<std::int64_t, 3>{}) continue;
        const auto& [role, key] = role_key;
        Statement& read = *OZRA_TRY(statements.prepare(
            "SELECT entries, amount, fees FROM ui_span_keys WHERE span = ?1 AND role = ?2 AND public_key = ?3"));
        OZRA_TRY(read.bind_i64(1, span_value));
        OZRA_TRY(read.bind_i64(2, role));
        OZRA_TRY(read.bind_text(3, key));
        std::array<std::int64_t, 3> now{};
        const bool existed = OZRA_TRY(read.step());
        if (existed) {
            for (int i = 0; i < 3; ++i) now[i] = OZRA_TRY(read.column_i64(i));
        }
        // The values are copied out, so the read can end before the same row is replaced or
        // deleted below.
        OZRA_TRY(read.reset());
        for (int i = 0; i < 3; ++i) OZRA_TRY(add_signed(now[i], values[i]));
        // A negative count, or sums left over without entries, cannot come from figures that
        // matched the rows: stored (2, 100, 0) with a change of (-2, -90, 0) would leave (0, 10,
        // 0). Keys handled earlier may already be written by then, so after false the tables are
        // fit for nothing but a rebuild, which empties them first.
        if (now[0] < 0 || (now[0] == 0 && (now[1] != 0 || now[2] != 0))) return false;
        // Points at the span's count of distinct keys for this role; ticket buyers have none.
        std::int64_t* distinct = role == static_cast<int>(KeyRole::heartbeat_miner) ? &span.heartbeat_miners
                                 : role == static_cast<int>(KeyRole::ledger_winner) ? &span.ledger_winners
                                                                                     : nullptr;
        // A key without entries loses its row, so that the existence of a row means the key
        // belongs in the ranking and in the distinct count.
        if (now[0] == 0) {
            if (!existed) continue;
            Statement& erase = *OZRA_TRY(
                statements.prepare("DELETE FROM ui_span_keys WHERE span = ?1 AND role = ?2 AND public_key = ?3"));
            OZRA_TRY(erase.bind_i64(1, span_value));
            OZRA_TRY(erase.bind_i64(2, role));
            OZRA_TRY(erase.bind_text(3, key));
            OZRA_TRY(erase.run());
            if (distinct) --*distinct;
            continue;
        }
        Statement& write = *OZRA_TRY(statements.prepare(
            "INSERT OR REPLACE INTO ui_span_keys(span, role, public_key, entries, amount, fees) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
        OZRA_TRY(write.bind_i64(1, span_value));
        OZRA_TRY(write.bind_i64(2, role));
        OZRA_TRY(write.bind_text(3, key));
        for (int i = 0; i < 3; ++i) OZRA_TRY(write.bind_i64(4 + i, now[i]));
        OZRA_TRY(write.run());
        // The key's first entry in this span; a key that already had a row is in the count.
        if (!existed && distinct) ++*distinct;
    }
    // Entries are counted per timestamp because rows may share one. With two rows at 1000,
    // removing one leaves 1000 in place with one entry, and the earliest and latest timestamps
    // stay right.
    for (const auto& [timestamp, entries] : change.times) {
        if (entries == 0) continue;
        Statement& read =
            *OZRA_TRY(statements.prepare("SELECT entries FROM ui_span_times WHERE span = ?1 AND timestamp = ?2"));
        OZRA_TRY(read.bind_i64(1, span_value));
        OZRA_TRY(read.bind_i64(2, timestamp));
        std::int64_t now = OZRA_TRY(read.step()) ? OZRA_TRY(read.column_i64(0)) : 0;
        OZRA_TRY(read.reset());
        OZRA_TRY(add_signed(now, entries));
        if (now < 0) return false;
        if (now == 0) {
            Statement& erase =
                *OZRA_TRY(statements.prepare("DELETE FROM ui_span_times WHERE span = ?1 AND timestamp = ?2"));
            OZRA_TRY(erase.bind_i64(1, span_value));
            OZRA_TRY(erase.bind_i64(2, timestamp));
            OZRA_TRY(erase.run());
            continue;
        }
        Statement& write = *OZRA_TRY(
            statements.prepare("INSERT OR REPLACE INTO ui_span_times(span, timestamp, entries) VALUES(?1, ?2, ?3)"));
        OZRA_TRY(write.bind_i64(1, span_value));
        OZRA_TRY(write.bind_i64(2, timestamp));
        OZRA_TRY(write.bind_i64(3, now));
        OZRA_TRY(write.run());
    }
    // The totals change in memory here; write_span stores them once the span has reached its new
    // window.
    OZRA_TRY(add_signed(span.heartbeats, change.heartbeats));
    OZRA_TRY(add_signed(span.ledger_blocks, change.ledger_blocks));
    OZRA_TRY(add_signed(span.heartbeat_rewards, change.heartbeat_rewards));
    OZRA_TRY(add_signed(span.ledger_rewards, change.ledger_rewards));
    // Emptied so that count_range can go on filling the same Change without applying these
    // differences twice.
    change = Change{};
    return span.heartbeats >= 0 && span.heartbeat_miners >= 0 && span.ledger_winners >= 0;
}

// Adds (sign 1) or takes away (sign -1) the rows and tickets of heights from..to.
Outcome<bool> count_range(Statements& statements, SpanFigures& span, Change& change, std::uint64_t from,
                          std::uint64_t to, int sign) {
    // Once a flush reports false no further one is tried; the remaining rows are still read, and
    // the result stays false.
    bool in_step = true;
    auto flush_when_full = [&]() -> Status {
        // Bounds the memory while a long chain is counted. A row adds at most three entries
        // (miner, winner, timestamp), so the maps pass the limit by at most two: 65,535 before a
        // row can become 65,538 after it.
        if (in_step && change.keys.size() + change.times.size() >= CHANGES_PER_FLUSH) {
            in_step = OZRA_TRY(flush(statements, span, change));
        }
        return {};
    };
    // Whatever is gathered after the last full load stays in `change`; the caller has to flush it.
    OZRA_TRY(read_rows(statements, from, to, [&](const CountedRow& row) -> Status {
        OZRA_TRY(count_row(change, row, sign));
        return flush_when_full();
    }));
    OZRA_TRY(read_tickets(statements, from, to, [&](const CountedTicket& ticket) -> Status {
        OZRA_TRY(count_ticket(change, ticket, sign));
        return flush_when_full();
    }));
    return in_step;
}

// Leaves the span's row in ui_span_figures alone, as write_span replaces it later.
Status clear_span(Statements& statements, SpanFigures& span) {
    for (const char* sql : {"DELETE FROM ui_span_keys WHERE span = ?1", "DELETE FROM ui_span_times WHERE span = ?1"}) {
        Statement& erase = *OZRA_TRY(statements.prepare(sql));
        OZRA_TRY(erase.bind_i64(1, static_cast<std::int64_t>(span.span)));
        OZRA_TRY(erase.run());
    }
    // Keeps the length and sets everything else to its default, including the heights 1..0 that
    // mean empty.
    span = SpanFigures{span.span};
    return {};
}

// The heights a span covers under the top row: none without a row above genesis.
std::pair<std::uint64_t, std::uint64_t> span_window(std::uint64_t span, std::optional<std::uint64_t> top) {
    // First above last is how an empty window is written.
    if (!top || *top == 0) return {1, 0};
    const std::uint64_t end = *top + 1;
    // With top 5000 and span 60, end is 5001 and first is 4941, which gives 60 heights. With top
    // 30 the span is longer than the chain: testing span >= end first avoids an unsigned
    // subtraction below zero and starts at 1, which also leaves genesis out.
    const std::uint64_t first = span == 0 || span >= end ? 1 : std::max<std::uint64_t>(1, end - span);
    return {first, *top};
}

// Moves the span to its window under `top`, with `pending` (what deleted
// rows take away) written on the way. False: the figures were out of step.
Outcome<bool> move_span(Statements& statements, SpanFigures& span, Change& pending, std::optional<std::uint64_t> top) {
    // Take a span of 60 covering 4941..5000, a common height of 4998 and a new top of 5003. begin
    // has put 4999 and 5000 into `pending` as removals and set the span's last to 4998. The new
    // window is 4944..5003, so 4941..4943 are taken away and 4999..5003 added.
    const auto [first, last] = span_window(span.span, top);
    // Nothing to carry over: the new window is empty, the span held nothing, or the two do not
    // overlap. A window of 41..100 whose top jumps to 200 becomes 141..200, and subtracting the
    // old rows one by one would gain nothing.
    if (first > last || span.empty() || span.first > last || first > span.last) {
        OZRA_TRY(clear_span(statements, span));
        // These removals belong to figures that were just deleted; kept, they would be subtracted
        // from the fresh count.
        pending = Change{};
        span.first = first;
        span.last = last;
        if (first > last) return true;
        return OZRA_TRY(count_range(statements, span, pending, first, last, 1)) &&
               OZRA_TRY(flush(statements, span, pending));
    }
    bool in_step = true;
    if (first > span.first) in_step = in_step && OZRA_TRY(count_range(statements, span, pending, span.first, first - 1, -1));
    // Happens when the chain gets shorter: with the top falling from 5000 to 4990, a span of 60
    // starts at 4931 instead of 4941, and the rows 4931..4940 come back in.
    if (first < span.first) in_step = in_step && OZRA_TRY(count_range(statements, span, pending, first, span.first - 1, 1));
    if (last > span.last) in_step = in_step && OZRA_TRY(count_range(statements, span, pending, span.last + 1, last, 1));
    if (last < span.last) in_step = in_step && OZRA_TRY(count_range(statements, span, pending, last + 1, span.last, -1));
    span.first = first;
    span.last = last;
    return in_step && OZRA_TRY(flush(statements, span, pending));
}

// MAX over an empty table still returns one row, holding NULL, hence the type check. A table with
// genesis alone gives 0, which span_window treats like no rows.
Outcome<std::optional<std::uint64_t>> top_height(Statements& statements) {
    Statement& top = *OZRA_TRY(statements.prepare("SELECT MAX(height) FROM consensus_ui_heartbeats"));
    if (!OZRA_TRY(top.step()) || top.column_type(0) == sqlite::ColumnType::null) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{OZRA_TRY(top.column_u64(0))};
}

// Returns one entry per kept span, in the order of KEPT_SPANS. A span without a stored row comes
// back empty, which makes move_span count it afresh; a length newly added to KEPT_SPANS is filled
// that way.
Outcome<std::vector<SpanFigures>> read_spans(Statements& statements) {
    std::vector<SpanFigures> spans;
    for (const std::uint64_t span : KEPT_SPANS) {
        Statement& read = *OZRA_TRY(statements.prepare(
            "SELECT first_height, last_height, heartbeats, ledger_blocks, heartbeat_rewards, ledger_rewards, "
            "heartbeat_miners, ledger_winners FROM ui_span_figures WHERE span = ?1"));
        OZRA_TRY(read.bind_i64(1, static_cast<std::int64_t>(span)));
        SpanFigures figures{span};
        if (OZRA_TRY(read.step())) {
            figures.first = OZRA_TRY(read.column_u64(0));
            figures.last = OZRA_TRY(read.column_u64(1));
            figures.heartbeats = OZRA_TRY(read.column_i64(2));
            figures.ledger_blocks = OZRA_TRY(read.column_i64(3));
            figures.heartbeat_rewards = OZRA_TRY(read.column_i64(4));
            figures.ledger_rewards = OZRA_TRY(read.column_i64(5));
            figures.heartbeat_miners = OZRA_TRY(read.column_i64(6));
            figures.ledger_winners = OZRA_TRY(read.column_i64(7));
        }
        OZRA_TRY(read.reset());
        spans.push_back(figures);
    }
    return spans;
}

Status write_span(Statements& statements, const SpanFigures& span) {
    Statement& write = *OZRA_TRY(statements.prepare(
        "INSERT OR REPLACE INTO ui_span_figures(span, first_height, last_height, heartbeats, ledger_blocks, "
        "heartbeat_rewards, ledger_rewards, heartbeat_miners, ledger_winners) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9)"));
    OZRA_TRY(write.bind_i64(1, static_cast<std::int64_t>(span.span)));
    OZRA_TRY(write.bind_u64(2, span.first));
    OZRA_TRY(write.bind_u64(3, span.last));
    // The order must match the statement's columns from the fourth on, as the values are bound by
    // position to parameters 4 to 9.
    const std::int64_t values[] = {span.heartbeats,     span.ledger_blocks,    span.heartbeat_rewards,
                                   span.ledger_rewards, span.heartbeat_miners, span.ledger_winners};
    for (int i = 0; i < 6; ++i) OZRA_TRY(write.bind_i64(4 + i, values[i]));
    return write.run();
}

// Records the table figures and that every change counted so far is in them.
Status keep_table(Statements& statements, std::int64_t rows, std::int64_t zero_chain_bytes_rows) {
    // Must follow the last row change of the transaction, since a later one moves writes_seen on
    // again. With 1500 seen and 1400 kept, this sets kept to 1500; the next inserted row makes it
    // 1501 against 1500, and readers return to the scans. The zeros in VALUES apply when the row
    // was missing, and are equal, hence in step.
    Statement& write = *OZRA_TRY(statements.prepare(
        "INSERT INTO ui_figures(id, writes_seen, writes_kept, heartbeat_rows, zero_chain_bytes_rows) "
        "VALUES(1, 0, 0, ?1, ?2) ON CONFLICT(id) DO UPDATE SET writes_kept = writes_seen, "
        "heartbeat_rows = excluded.heartbeat_rows, zero_chain_bytes_rows = excluded.zero_chain_bytes_rows"));
    OZRA_TRY(write.bind_i64(1, rows));
    OZRA_TRY(write.bind_i64(2, zero_chain_bytes_rows));
    return write.run();
}

// Unlike the readers' check, this one passes database errors on; a missing row means out of step.
Outcome<bool> in_step(Statements& statements) {
    Statement& read = *OZRA_TRY(statements.prepare("SELECT writes_seen = writes_kept FROM ui_figures WHERE id = 1"));
    return OZRA_TRY(read.step()) && OZRA_TRY(read.column_i64(0)) != 0;
}

}  // namespace

// Statements are kept by their SQL text, and asking for a text again resets the cursor handed out
// before. The pointer stays valid while others are added, as an unordered_map does not move its
// elements; count_range relies on this when a flush prepares statements during its walk.
Outcome<sqlite::Statement*> Statements::prepare(std::string_view sql) {
    auto found = statements_.find(std::string(sql));
    if (found == statements_.end()) {
        auto prepared = OZRA_TRY(connection_.prepare(sql));
        found = statements_.emplace(std::string(sql), std::move(prepared)).first;
    }
    OZRA_TRY(found->second.reset());
    found->second.clear_bindings();
    return &found->second;
}

// The statements stay prepared for the next operation; their cursors and bound values go.
void Statements::finish() {
    for (auto& [sql, statement] : statements_) {
        (void)statement.reset();
        statement.clear_bindings();
    }
}

const std::string& figures_schema_batch() {
    static const std::string text = FIGURES_SCHEMA;
    return text;
}

namespace {

// Uses Statements of its own, so cursors the caller holds in another one are not reset. The
// counters in ui_figures are left alone until keep_table at the end.
Status count_every_figure(sqlite::Connection& connection) {
    Statements statements(connection);
    for (const char* sql : {"DELETE FROM ui_span_keys", "DELETE FROM ui_span_times", "DELETE FROM ui_span_figures"}) {
        OZRA_TRY(connection.execute(sql));
    }
    // The comparison is 1 for a row with zero chain bytes, so its sum counts such rows. SUM over
    // an empty table is NULL, which COALESCE turns into 0.
    Statement& count = *OZRA_TRY(statements.prepare(
        "SELECT COUNT(*), COALESCE(SUM(chain_bytes = 0), 0) FROM consensus_ui_heartbeats"));
    OZRA_TRY(count.step());
    const std::int64_t rows = OZRA_TRY(count.column_i64(0));
    const std::int64_t zero_chain_bytes_rows = OZRA_TRY(count.column_i64(1));
    OZRA_TRY(count.reset());
    const auto top = OZRA_TRY(top_height(statements));
    for (const std::uint64_t span_value : KEPT_SPANS) {
        // Starts empty, so move_span takes its fresh count branch for the whole window; span 0
        // reads the entire chain above genesis.
        SpanFigures span{span_value};
        Change counted;
        // Counting from empty only adds, so it cannot find the figures out of step.
        OZRA_TRY(move_span(statements, span, counted, top));
        OZRA_TRY(write_span(statements, span));
    }
    // Reached when all counts succeeded, so a recount that stopped halfway is not marked as kept.
    return keep_table(statements, rows, zero_chain_bytes_rows);
}

}  // namespace

// Success does not promise figures in step: after a row that cannot be counted, the span tables
// may hold part of a recount while writes_kept is as it was before.
Status rebuild_figures(sqlite::Connection& connection) {
    auto counted = count_every_figure(connection);
    // A row the figures cannot count (a value of another type or a negative
    // one, sums past 64 bits) leaves them out of step: the readers then scan
    // the rows, which refuse such a row where they meet it, as they do for a
    // file without figures. Failing here instead kept the node from starting
    // and failed every projection pass over a store it could otherwise use.
    // Failures of SQLite itself still end the call.
    if (!counted && (sqlite::extended_code(counted.error()) == 0 ||
                     sqlite::primary_code(counted.error()) == SQLITE_MISMATCH)) {
        return {};
    }
    return counted;
}

Status bring_figures_in_step(sqlite::Connection& connection) {
    Statements statements(connection);
    // Checked before the transaction begins, so a store in step costs one read. One with
    // uncountable rows stays out of step and is recounted on each call.
    if (OZRA_TRY(in_step(statements))) return {};
    auto transaction = OZRA_TRY(sqlite::Transaction::begin(connection));
    OZRA_TRY(rebuild_figures(connection));
    return transaction.commit();
}

// Has to run while the rows above the common height are still stored, because it reads them, and
// before the triggers count their deletion, which would make the figures look out of step. Each
// early return leaves rebuild_ true, so finish recounts everything.
Outcome<FiguresUpdate> FiguresUpdate::begin(Statements& statements, std::optional<std::uint64_t> common_height) {
    FiguresUpdate update;
    // Without a common height every row goes: counting the new ones afresh is the same work.
    if (!common_height || !OZRA_TRY(in_step(statements))) return update;
    Statement& table = *OZRA_TRY(
        statements.prepare("SELECT heartbeat_rows, zero_chain_bytes_rows FROM ui_figures WHERE id = 1"));
    if (!OZRA_TRY(table.step())) return update;
    update.rows_ = OZRA_TRY(table.column_i64(0));
    update.zero_chain_bytes_rows_ = OZRA_TRY(table.column_i64(1));
    update.spans_ = OZRA_TRY(read_spans(statements));
    // One Change per span, at the same index as in spans_. The header just declares Change, so the
    // vector is held through a pointer.
    update.removed_ = std::make_shared<std::vector<Change>>(update.spans_.size());
    auto& removed = *update.removed_;
    OZRA_TRY(read_rows(statements, *common_height + 1, ABOVE_ALL, [&](const CountedRow& row) -> Status {
        OZRA_TRY(add_signed(update.rows_, -1));
        if (row.chain_bytes == 0) OZRA_TRY(add_signed(update.zero_chain_bytes_rows_, -1));
        for (std::size_t i = 0; i < update.spans_.size(); ++i) {
            const SpanFigures& span = update.spans_[i];
            // A span gives back just what it held. With a common height of 4900 and a span
            // covering 4941..5000, the deleted rows 4901..4940 lower the table's row count but not
            // this span.
            if (row.height >= span.first && row.height <= span.last) OZRA_TRY(count_row(removed[i], row, -1));
        }
        return {};
    }));
    OZRA_TRY(read_tickets(statements, *common_height + 1, ABOVE_ALL, [&](const CountedTicket& ticket) -> Status {
        for (std::size_t i = 0; i < update.spans_.size(); ++i) {
            const SpanFigures& span = update.spans_[i];
            if (ticket.height >= span.first && ticket.height <= span.last) {
                OZRA_TRY(count_ticket(removed[i], ticket, -1));
            }
        }
        return {};
    }));
    // Tells move_span what the span still holds once the removals are applied. If the common
    // height is below the span's first, say 4900 under 4941, the span becomes empty and is counted
    // afresh.
    for (SpanFigures& span : update.spans_) span.last = std::min(span.last, *common_height);
    update.rebuild_ = false;
    return update;
}

// Needs the batch already stored: the new top and the rows entering a span are read from the
// tables. `written` serves the table figures alone, so it has to hold each added row once.
Status FiguresUpdate::finish(Statements& statements, const std::vector<ProjectionRow>& written) {
    sqlite::Connection& connection = statements.connection();
    if (rebuild_) return rebuild_figures(connection);
    for (const ProjectionRow& row : written) {
        OZRA_TRY(add_signed(rows_, 1));
        if (row.chain_bytes == 0) OZRA_TRY(add_signed(zero_chain_bytes_rows_, 1));
    }
    const auto top = OZRA_TRY(top_height(statements));
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        // One span out of step discards the work on all of them, as the rebuild deletes the
        // figures of each span before counting.
        if (!OZRA_TRY(move_span(statements, spans_[i], (*removed_)[i], top))) return rebuild_figures(connection);
    }
    if (rows_ < 0 || zero_chain_bytes_rows_ < 0) return rebuild_figures(connection);
    // Stored after all spans have moved and the table counts have passed their check, with
    // keep_table last to mark the result as current.
    for (const SpanFigures& span : spans_) OZRA_TRY(write_span(statements, span));
    return keep_table(statements, rows_, zero_chain_bytes_rows_);
}

}  // namespace ozra::adapters::consensus_ui_store
