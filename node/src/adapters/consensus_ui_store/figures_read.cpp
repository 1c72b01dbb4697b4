// Answers from the kept figures: a handful of point reads and two ranked
// index walks of 25 entries, whatever the length of the chain. They give
// what the scans over the rows give, or none when the figures cannot.

#include "adapters/consensus_ui_store/columns.hpp"
#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using sqlite::Statement;

// The figures of the span that covers exactly start..top, when they are in step.
struct KeptSpan {
    // Key of the matched row, kept to look up the same span in ui_span_keys and ui_span_times.
    std::int64_t span = 0;
    std::uint64_t heartbeats = 0;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t heartbeat_rewards = 0;
    std::uint64_t ledger_rewards = 0;
    std::uint64_t heartbeat_miners = 0;
    std::uint64_t ledger_winners = 0;
    // Smallest and largest timestamp among the covered rows, which need not be those of the first
    // and last height; none when the span holds no rows.
    std::optional<std::uint64_t> from_timestamp;
    std::optional<std::uint64_t> to_timestamp;
};

// A store without figures (an older build's file, or one whose figure
// tables were dropped under a statement kept from before) is read by the
// scans, which report whatever else is wrong with it.
bool figures_in_step(const Prepare& prepare) {
    // Both columns are NOT NULL, so the comparison yields 1 or 0. A failed prepare or step and a
    // missing row count as out of step instead of being passed on as errors.
    auto statement = prepare("SELECT writes_seen = writes_kept FROM ui_figures WHERE id = 1");
    if (!statement) return false;
    Statement& read = **statement;
    auto found = read.step();
    if (!found || !*found) return false;
    auto same = read.column_i64(0);
    return same && *same != 0;
}

// The sort order in `sql` decides which edge is read. The primary key of ui_span_times is (span,
// timestamp), so with the span bound either direction ends after one entry.
Outcome<std::optional<std::uint64_t>> edge_timestamp(const Prepare& prepare, const char* sql, std::int64_t span) {
    Statement& read = *OZRA_TRY(prepare(sql));
    OZRA_TRY(read.bind_i64(1, span));
    if (!OZRA_TRY(read.step())) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{OZRA_TRY(read.column_u64(0))};
}

// Finds a span by the heights it covers, not by its length. With top 5000 the span of 1440 covers
// 3561..5000: start 3561 finds it, start 3562 gives none. On a chain of 50 blocks above genesis
// all four spans cover 1..50 and hold equal figures, so it does not matter which one LIMIT 1
// picks.
Outcome<std::optional<KeptSpan>> kept_span(const Prepare& prepare, std::uint64_t start, std::uint64_t top) {
    if (!figures_in_step(prepare)) return std::optional<KeptSpan>{};
    Statement& read = *OZRA_TRY(prepare(
        "SELECT span, heartbeats, ledger_blocks, heartbeat_rewards, ledger_rewards, heartbeat_miners, ledger_winners "
        "FROM ui_span_figures WHERE first_height = ?1 AND last_height = ?2 LIMIT 1"));
    OZRA_TRY(read.bind_u64_capped(1, start));
    OZRA_TRY(read.bind_u64_capped(2, top));
    if (!OZRA_TRY(read.step())) return std::optional<KeptSpan>{};
    KeptSpan kept;
    kept.span = OZRA_TRY(read.column_i64(0));
    // The figures are stored signed; reading them as unsigned makes a negative one fail the call,
    // which is distinct from the none of an unmatched window.
    kept.heartbeats = OZRA_TRY(read.column_u64(1));
    kept.ledger_blocks = OZRA_TRY(read.column_u64(2));
    kept.heartbeat_rewards = OZRA_TRY(read.column_u64(3));
    kept.ledger_rewards = OZRA_TRY(read.column_u64(4));
    kept.heartbeat_miners = OZRA_TRY(read.column_u64(5));
    kept.ledger_winners = OZRA_TRY(read.column_u64(6));
    kept.from_timestamp = OZRA_TRY(edge_timestamp(
        prepare, "SELECT timestamp FROM ui_span_times WHERE span = ?1 ORDER BY timestamp LIMIT 1", kept.span));
    kept.to_timestamp = OZRA_TRY(edge_timestamp(
        prepare, "SELECT timestamp FROM ui_span_times WHERE span = ?1 ORDER BY timestamp DESC LIMIT 1", kept.span));
    return std::optional<KeptSpan>{kept};
}

// The order repeats that of the index ui_span_keys_ranked, so SQLite can stop after `limit`
// entries without sorting. Equal entries are ranked by amount, then by key, which makes the order
// repeatable: (5, 100) comes before (5, 90).
Outcome<std::vector<UiMinerRank>> kept_ranking(const Prepare& prepare, std::int64_t span, KeyRole role,
                                               std::uint64_t limit) {
    Statement& ranked = *OZRA_TRY(
        prepare("SELECT public_key, entries, amount FROM ui_span_keys WHERE span = ?1 AND role = ?2 "
                "ORDER BY entries DESC, amount DESC, public_key LIMIT ?3"));
    OZRA_TRY(ranked.bind_i64(1, span));
    OZRA_TRY(ranked.bind_i64(2, static_cast<int>(role)));
    OZRA_TRY(ranked.bind_u64_capped(3, limit));
    return read_miner_ranks(ranked);
}

// What `amount` adds up depends on the role: rewards for a miner or a winner, budgets for a ticket
// buyer. `fees` is counted for buyers and stored as 0 for the other two.
struct KeyTotals {
    std::uint64_t entries = 0;
    std::uint64_t amount = 0;
    std::uint64_t fees = 0;
};

// A missing row means zeros, not an error, because flush deletes a key's row once its entries
// reach 0. The key is compared as stored text, so it has to be spelled the way the rows spell it.
Outcome<KeyTotals> kept_key(const Prepare& prepare, std::int64_t span, KeyRole role, std::string_view key) {
    Statement& read = *OZRA_TRY(
        prepare("SELECT entries, amount, fees FROM ui_span_keys WHERE span = ?1 AND role = ?2 AND public_key = ?3"));
    OZRA_TRY(read.bind_i64(1, span));
    OZRA_TRY(read.bind_i64(2, static_cast<int>(role)));
    OZRA_TRY(read.bind_text(3, key));
    KeyTotals totals;
    if (OZRA_TRY(read.step())) {
        totals.entries = OZRA_TRY(read.column_u64(0));
        totals.amount = OZRA_TRY(read.column_u64(1));
        totals.fees = OZRA_TRY(read.column_u64(2));
    }
    return totals;
}

// The window's heights, timestamps and totals, which both answers begin with.
template <class Answer>
void fill_window(Answer& answer, const KeptSpan& span, std::uint64_t start, std::uint64_t top) {
    answer.from_height = start;
    answer.to_height = top;
    answer.from_timestamp = span.from_timestamp;
    answer.to_timestamp = span.to_timestamp;
    answer.heartbeats = span.heartbeats;
    answer.ledger_blocks = span.ledger_blocks;
}

}  // namespace

// Expects the statement bound and not yet stepped, with key, blocks and rewards in columns 0 to 2;
// the ranks keep the statement's order.
Outcome<std::vector<UiMinerRank>> read_miner_ranks(sqlite::Statement& ranked) {
    std::vector<UiMinerRank> ranks;
    auto read_rows = [&]() -> Status {
        while (OZRA_TRY(ranked.step())) {
            const std::string key = OZRA_TRY(ranked.column_text(0));
            const std::uint64_t blocks = OZRA_TRY(ranked.column_u64(1));
            const std::uint64_t rewards = OZRA_TRY(ranked.column_u64(2));
            // A key that is not valid hex has no address; the ranking leaves it out.
            auto address = address_hex(key);
            if (!address) continue;
            ranks.push_back(UiMinerRank{std::move(*address), blocks, rewards});
        }
        return {};
    };
    OZRA_TRY_CONTEXT(read_rows(), "decoding leaderboard rows");
    return ranks;
}

Outcome<std::optional<TableFigures>> kept_table_figures(const Prepare& prepare) {
    if (!figures_in_step(prepare)) return std::optional<TableFigures>{};
    Statement& read =
        *OZRA_TRY(prepare("SELECT heartbeat_rows, zero_chain_bytes_rows FROM ui_figures WHERE id = 1"));
    if (!OZRA_TRY(read.step())) return std::optional<TableFigures>{};
    return std::optional<TableFigures>{TableFigures{OZRA_TRY(read.column_u64(0)), OZRA_TRY(read.column_u64(1))}};
}

Outcome<std::optional<UiLeaderboards>> kept_leaderboards(const Prepare& prepare, std::uint64_t start,
                                                         std::uint64_t top, std::uint64_t limit) {
    const auto span = OZRA_TRY(kept_span(prepare, start, top));
    if (!span) return std::optional<UiLeaderboards>{};
    UiLeaderboards boards;
    fill_window(boards, *span, start, top);
    boards.heartbeat_rewards = span->heartbeat_rewards;
    boards.ledger_rewards = span->ledger_rewards;
    // Counts of all distinct keys in the span, unaffected by `limit`: with 300 miners and a limit
    // of 25 this is 300 beside a list of at most 25.
    boards.heartbeat_miner_count = span->heartbeat_miners;
    boards.ledger_winner_count = span->ledger_winners;
    boards.heartbeat_miners = OZRA_TRY(kept_ranking(prepare, span->span, KeyRole::heartbeat_miner, limit));
    boards.ledger_winners = OZRA_TRY(kept_ranking(prepare, span->span, KeyRole::ledger_winner, limit));
    return std::optional<UiLeaderboards>{std::move(boards)};
}

// The window's totals cover the rows of all miners, while the three point reads below concern one
// key. A key without entries gets zeros; none means that the window itself cannot be answered from
// the figures.
Outcome<std::optional<UiMiningSummary>> kept_mining_summary(const Prepare& prepare, std::string_view public_key,
                                                            std::uint64_t start, std::uint64_t top) {
    const auto span = OZRA_TRY(kept_span(prepare, start, top));
    if (!span) return std::optional<UiMiningSummary>{};
    UiMiningSummary summary;
    fill_window(summary, *span, start, top);
    const KeyTotals mined = OZRA_TRY(kept_key(prepare, span->span, KeyRole::heartbeat_miner, public_key));
    summary.heartbeat_blocks = mined.entries;
    summary.heartbeat_rewards = mined.amount;
    const KeyTotals won = OZRA_TRY(kept_key(prepare, span->span, KeyRole::ledger_winner, public_key));
    summary.ledger_wins = won.entries;
    summary.ledger_rewards = won.amount;
    const KeyTotals bought = OZRA_TRY(kept_key(prepare, span->span, KeyRole::ticket_buyer, public_key));
    summary.tickets = bought.entries;
    summary.ticket_budget = bought.amount;
    summary.ticket_fees = bought.fees;
    return std::optional<UiMiningSummary>{summary};
}

}  // namespace ozra::adapters::consensus_ui_store
