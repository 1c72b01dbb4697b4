#pragma once
// Figures of the Heartbeat and ticket tables kept beside them in ui.sqlite3,
// so that the statistics, the mining summary, the chart series and the
// opening check answer without reading every row: on a chain of years those
// reads walked millions of rows per request.
//
// Each kept span holds the figures of the rows from max(1, top + 1 - span) up
// to the top row (span 0: every row above genesis): totals, per key counts and
// sums for the Heartbeat miners, the Ledger winners and the ticket buyers, and
// the multiset of timestamps. They change in the projection's own write
// transaction as rows are projected and unprojected, so a read sees them and
// the rows of the same pass.
//
// Triggers count every change to the two tables, whoever makes it; the
// figures are used only while that count is the one they were kept at. A
// file written by an older build, or edited by hand, is read by the scans
// until its figures are rebuilt, which opening does.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapters/consensus_ui_store/records.hpp"
#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_ui_store {

// The statistics windows of the explorer (an hour, a day and a week of
// Heartbeats) and the whole chain.
inline constexpr std::array<std::uint64_t, 4> KEPT_SPANS{0, 60, 1'440, 10'080};

// Creates the figure tables and the counting triggers when missing; a new
// figures row starts out of step, so that rows already stored are counted
// by a rebuild before the figures are used.
const std::string& figures_schema_batch();

// Statements prepared once per connection, for code that reads or writes
// through a plain connection; the same shape as StoreReader.
class Statements {
public:
    explicit Statements(sqlite::Connection& connection) : connection_(connection) {}
    // Reset, with no values bound.
    Outcome<sqlite::Statement*> prepare(std::string_view sql);
    // Resets every statement, so that none keeps a read or a lock open past
    // the operation that used it.
    void finish();
    sqlite::Connection& connection() { return connection_; }

private:
    sqlite::Connection& connection_;
    std::unordered_map<std::string, sqlite::Statement> statements_;
};

// What the figures say of the whole Heartbeat table.
struct TableFigures {
    std::uint64_t rows = 0;
    std::uint64_t zero_chain_bytes_rows = 0;
};

// The kept figures of one span as the writer holds them. Sums are signed,
// as SQLite sums the stored integers; a reader refuses a negative one.
struct SpanFigures {
    std::uint64_t span = 0;
    // The covered heights; empty when first > last.
    std::uint64_t first = 1;
    std::uint64_t last = 0;
    std::int64_t heartbeats = 0;
    std::int64_t ledger_blocks = 0;
    std::int64_t heartbeat_rewards = 0;
    std::int64_t ledger_rewards = 0;
    std::int64_t heartbeat_miners = 0;
    std::int64_t ledger_winners = 0;
    bool empty() const { return first > last; }
};

// Per key figures are kept for three roles: Heartbeat miner (blocks,
// rewards), Ledger winner (wins, rewards) and ticket buyer (tickets, budget, fees).
enum class KeyRole : int { heartbeat_miner = 0, ledger_winner = 1, ticket_buyer = 2 };

// How the reads get their statements: StoreReader::prepare or Statements::prepare.
using Prepare = std::function<Outcome<sqlite::Statement*>(std::string_view)>;

// None when the figures are out of step.
Outcome<std::optional<TableFigures>> kept_table_figures(const Prepare& prepare);

// The leaderboards and one key's mining summary of the heights from `start`
// up to the top row `top`, from the figures; none when no span covers
// exactly those heights or the figures are out of step.
Outcome<std::optional<UiLeaderboards>> kept_leaderboards(const Prepare& prepare, std::uint64_t start,
                                                         std::uint64_t top, std::uint64_t limit);
Outcome<std::optional<UiMiningSummary>> kept_mining_summary(const Prepare& prepare, std::string_view public_key,
                                                            std::uint64_t start, std::uint64_t top);

// The rows of a ranking statement (key, blocks, rewards) as ranks with the
// keys' addresses; a key that is not valid hex is left out.
Outcome<std::vector<UiMinerRank>> read_miner_ranks(sqlite::Statement& ranked);

// Recounts every figure from the rows, for stores whose figures are out of
// step and after every row was deleted. Runs in the caller's transaction.
// Rows it cannot count leave the figures out of step, which is no failure.
Status rebuild_figures(sqlite::Connection& connection);

// Rebuilds the figures when they are out of step, in a transaction of its own.
Status bring_figures_in_step(sqlite::Connection& connection);

// The figures' part of one projection write: begun before the rows above
// the common height are deleted, finished after the batch is written, in the
// same transaction.
class FiguresUpdate {
public:
    static Outcome<FiguresUpdate> begin(Statements& statements, std::optional<std::uint64_t> common_height);
    Status finish(Statements& statements, const std::vector<ProjectionRow>& written);

    // What rows add to or take from a span's figures.
    struct Change;

private:
    FiguresUpdate() = default;
    bool rebuild_ = true;
    std::int64_t rows_ = 0;
    std::int64_t zero_chain_bytes_rows_ = 0;
    std::vector<SpanFigures> spans_;
    // One per span: what the rows deleted above the common height take away.
    std::shared_ptr<std::vector<Change>> removed_;
};

}  // namespace ozra::adapters::consensus_ui_store
