// The read operations behind the explorer, the charts, the statistics and the
// wallet pages. Each is one read transaction on the calling thread's kept
// connection, so the statements of one query see the same projection pass.

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

#include "adapters/consensus_http/explorer_records/hex_decode.hpp"
#include "adapters/consensus_ui_store/columns.hpp"
#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/consensus_ui_store/records_json.hpp"
#include "adapters/consensus_ui_store/shared_answers.hpp"
#include "adapters/consensus_ui_store/store_reader.hpp"
#include "adapters/consensus_ui_store/tables.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "json/record.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using sqlite::Statement;

// Answers each query by opening a read on the store, running a helper that prepares, binds and
// decodes the SQL, and returning plain records or JSON. The helpers take a StoreReader, so several
// of them can share one read. Statistics and unlimited metrics first try kept figures and fall
// back to scanning the heartbeat table. Some queries also have a form that goes through read_kept
// under a text key, and a shared form that only looks that key up. Both forms must clamp their
// arguments in the same way before building the key, or the lookup asks for a different answer.
constexpr std::uint64_t SQL_INTEGER_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t HEARTBEAT_PAGE_CAP = 10'000;
// Unlimited chart series are thinned to about this many points.
constexpr std::uint64_t METRIC_POINTS = 600;

constexpr const char* BLOCK_DETAIL_QUERY = "SELECT detail_json FROM consensus_ui_block_details WHERE block_hash = ?1";

// The first row's first column of a statement without parameters.
Outcome<std::optional<std::uint64_t>> single_optional_u64(StoreReader& reader, const char* sql) {
    Statement& statement = *OZRA_TRY(reader.prepare(sql));
    // An aggregate such as MAX returns one row even for an empty table, with NULL in it. An empty
    // table therefore reaches the column read below rather than this branch.
    if (!OZRA_TRY(statement.step())) return std::optional<std::uint64_t>{};
    return column_optional_u64(statement, 0);
}

// The height window of the statistics: from `start` up to the top row `top`.
// Genesis never counts, so a store holding nothing above it has no window.
struct Window {
    // Inclusive and at least 1. The statistics queries bind only this bound; the upper one holds
    // because top is the highest row of the same read.
    std::uint64_t start = 0;
    std::uint64_t top = 0;
};

// A bounded window covers the last `window` heights, top included. With top 100 and window 10, end
// is 101 and start 91, which gives the ten heights 91 to 100. A window of 500 exceeds end, so the
// subtraction that would wrap is skipped and start becomes 1. A window of 0 gives start 101, above
// every row, so the totals come out empty.
Outcome<std::optional<Window>> statistics_window(StoreReader& reader, bool bounded, std::uint64_t window) {
    auto top = OZRA_TRY(single_optional_u64(reader, "SELECT MAX(height) FROM consensus_ui_heartbeats"));
    if (!top || *top == 0) return std::optional<Window>{};
    std::uint64_t start = 1;
    if (bounded) {
        const std::uint64_t end = *top + 1;
        start = std::max<std::uint64_t>(1, window > end ? 0 : end - window);
    }
    return std::optional<Window>{Window{start, *top}};
}

// Groups by key, so a key appears once with its block count and reward sum. Rows with a NULL key,
// such as heartbeats without a ledger winner, would otherwise form a group of their own. Ties in
// blocks fall to rewards and then to the key itself, which keeps the order and the cut at the
// limit the same from one call to the next.
Outcome<std::vector<UiMinerRank>> miner_ranking(StoreReader& reader, const std::string& key_column,
                                                const std::string& reward_column, std::uint64_t start,
                                                std::uint64_t limit) {
    // Both column names are constants of this file, never outside input.
    Statement& statement = *OZRA_TRY(reader.prepare(
        "SELECT " + key_column + ", COUNT(*) AS blocks, SUM(" + reward_column +
        ") AS rewards FROM consensus_ui_heartbeats WHERE height >= ?1 AND " + key_column + " IS NOT NULL GROUP BY " +
        key_column + " ORDER BY blocks DESC, rewards DESC, " + key_column + " LIMIT ?2"));
    OZRA_TRY(statement.bind_u64(1, start));
    OZRA_TRY(statement.bind_u64(2, limit));
    return read_miner_ranks(statement);
}

}  // namespace

// The address is computed from the decoded key, so text that does not decode as a 32-byte key
// returns an error instead of an address.
Outcome<std::string> address_hex(std::string_view public_key) {
    const Hash32 key = OZRA_TRY(consensus_http::explorer_records::decode_hex_32(public_key, "public key"));
    return consensus_http::explorer_records::key_address_hex(key);
}

// Addresses are not among the projected columns; they are derived here from the public keys on
// every read. A heartbeat without a ledger winner keeps both of its ledger miner fields empty. A
// key that fails to decode fails the whole row.
Outcome<UiHeartbeat> decode_heartbeat(const Statement& row) {
    UiHeartbeat heartbeat;
    OZRA_TRY(decode_heartbeat_columns(row, heartbeat));
    heartbeat.miner_address = OZRA_TRY(address_hex(heartbeat.miner_public_key));
    if (heartbeat.ledger_miner_public_key) {
        heartbeat.ledger_miner_address = OZRA_TRY(address_hex(*heartbeat.ledger_miner_public_key));
    }
    return heartbeat;
}

namespace {

// Newest first, with `before` exclusive: a caller pages on by passing the lowest height it has
// received. The limit is expected to be clamped already by the caller.
Outcome<std::vector<UiHeartbeat>> read_heartbeats(StoreReader& reader, std::optional<std::uint64_t> before,
                                                  std::uint64_t limit) {
    std::vector<UiHeartbeat> rows;
    std::string sql = "SELECT " + heartbeat_list_columns() + " FROM consensus_ui_heartbeats ";
    if (before) sql += "WHERE height < ?2 ";
    sql += "ORDER BY height DESC LIMIT ?1";
    Statement& statement = *OZRA_TRY_CONTEXT(reader.prepare(sql), "preparing heartbeat query");
    // Parameter 2 exists in the SQL only when `before` was given, and SQLite rejects a binding for
    // a parameter the statement does not have. Unlike the limit, `before` reaches this point
    // unclamped, hence the capped bind.
    auto bind = [&]() -> Status {
        OZRA_TRY(statement.bind_u64(1, limit));
        if (before) OZRA_TRY(statement.bind_u64_capped(2, *before));
        return {};
    };
    OZRA_TRY_CONTEXT(bind(), "querying heartbeats");
    auto read_rows = [&]() -> Status {
        while (OZRA_TRY(statement.step())) rows.push_back(OZRA_TRY(decode_heartbeat(statement)));
        return {};
    };
    OZRA_TRY_CONTEXT(read_rows(), "decoding heartbeat rows");
    return rows;
}

// The returned callable holds the reader by reference, so it must not outlive the read it was made
// in.
Prepare prepare_of(StoreReader& reader) {
    return [&reader](std::string_view sql) { return reader.prepare(sql); };
}

// The rows of heights top, then every multiple of `step` down to 0, each read
// by its height: the sampled series of a store that holds every height from
// 0 to the top, without visiting the rows between.
Outcome<std::vector<UiMetric>> read_sampled_metrics(StoreReader& reader, std::uint64_t top, std::uint64_t step) {
    Statement& statement =
        *OZRA_TRY(reader.prepare("SELECT " + metric_columns() + " FROM consensus_ui_heartbeats WHERE height = ?1"));
    std::vector<UiMetric> points;
    // One statement serves all the sampled heights, so it is reset before each new binding. A
    // height without a row adds no point and is not an error.
    auto read_point = [&](std::uint64_t height) -> Status {
        OZRA_TRY(statement.reset());
        OZRA_TRY(statement.bind_u64(1, height));
        if (OZRA_TRY(statement.step())) points.push_back(OZRA_TRY(decode_metric(statement)));
        return {};
    };
    auto read_rows = [&]() -> Status {
        // The top row is read separately when it is not a multiple of the step, so the newest
        // point is part of the series either way. With top 1300 and step 3 the reads are 1300,
        // then 1299, 1296 and so on down to 0, 435 points in all.
        if (top % step != 0) OZRA_TRY(read_point(top));
        for (std::uint64_t height = top - top % step;; height -= step) {
            OZRA_TRY(read_point(height));
            // Heights here are multiples of the step, so this stops exactly after height 0. The
            // test has to come before the subtraction, because an unsigned height would wrap
            // around below 0 and the loop has no other end.
            if (height < step) break;
        }
        return {};
    };
    OZRA_TRY_CONTEXT(read_rows(), "decoding metric rows");
    return points;
}

// Points come back newest first. A real limit keeps step 1 and returns the newest `cap` rows
// without thinning; only the cap that stands for "no limit" turns sampling on.
Outcome<std::vector<UiMetric>> read_metrics(StoreReader& reader, std::uint64_t cap) {
    std::vector<UiMetric> points;
    std::uint64_t step = 1;
    if (cap == SQL_INTEGER_MAX) {
        // The row count is a kept figure; counting the rows walks the whole table.
        const auto kept = OZRA_TRY(kept_table_figures(prepare_of(reader)));
        const std::uint64_t rows_stored =
            kept ? kept->rows
                 : OZRA_TRY(single_optional_u64(reader, "SELECT COUNT(*) FROM consensus_ui_heartbeats")).value_or(0);
        // Rounds up: 600 rows give step 1, 601 give step 2, and 1301 give (1301 + 599) / 600 = 3.
        // The minimum of 1 covers an empty store, where the division yields 0 and the step could
        // not be used as a divisor.
        step = std::max<std::uint64_t>(1, (rows_stored + METRIC_POINTS - 1) / METRIC_POINTS);
        const auto top = OZRA_TRY(single_optional_u64(reader, "SELECT MAX(height) FROM consensus_ui_heartbeats"));
        // Every height from 0 to the top is stored: the sampled heights are known.
        if (top && *top < SQL_INTEGER_MAX && *top + 1 == rows_stored) {
            return read_sampled_metrics(reader, *top, step);
        }
    }
    // Picks the same heights as the sampled read, multiples of the step plus the top row, but by
    // testing stored rows. With step 1 every height passes the test, so only the limit cuts the
    // result.
    Statement& statement = *OZRA_TRY(reader.prepare(
        "SELECT " + metric_columns() +
        " FROM consensus_ui_heartbeats WHERE height % ?2 = 0 OR height = (SELECT MAX(height) FROM "
        "consensus_ui_heartbeats) ORDER BY height DESC LIMIT ?1"));
    OZRA_TRY(statement.bind_u64(1, cap));
    OZRA_TRY(statement.bind_u64(2, step));
    auto read_rows = [&]() -> Status {
        while (OZRA_TRY(statement.step())) points.push_back(OZRA_TRY(decode_metric(statement)));
        return {};
    };
    OZRA_TRY_CONTEXT(read_rows(), "decoding metric rows");
    return points;
}

// A missing limit and one at or above the largest signed 64-bit value both become SQL_INTEGER_MAX,
// which read_metrics takes as unlimited. A limit of 0 stays 0 and returns no points. The JSON and
// shared forms build their keys from this value, so equivalent requests meet under one key.
std::uint64_t metric_cap(std::optional<std::uint64_t> limit) {
    return (limit && *limit < SQL_INTEGER_MAX) ? *limit : SQL_INTEGER_MAX;
}

// The key of a kept answer: the query's name and its arguments.
std::string answer_key(std::string_view query, std::initializer_list<std::optional<std::uint64_t>> arguments) {
    std::string key(query);
    // An absent argument is written as a dash to keep it apart from 0: "heartbeats:-:50" asks for
    // the newest page, "heartbeats:0:50" for heights below 0. The colon keeps neighbouring numbers
    // from running together.
    for (const auto& argument : arguments) key += argument ? ":" + std::to_string(*argument) : std::string(":-");
    return key;
}

// Counts the allocated capacity rather than the length, since that is what a kept string occupies.
std::size_t text_bytes(const std::string& text) { return sizeof(std::string) + text.capacity(); }

}  // namespace

Outcome<std::vector<UiHeartbeat>> ConsensusUiStore::heartbeats_before(std::optional<std::uint64_t> before,
                                                                      std::uint64_t limit) const {
    limit = std::min(limit, HEARTBEAT_PAGE_CAP);
    std::vector<UiHeartbeat> rows;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        rows = OZRA_TRY(read_heartbeats(reader, before, limit));
        return {};
    }));
    return rows;
}

Outcome<std::shared_ptr<const std::string>> ConsensusUiStore::heartbeats_json(std::optional<std::uint64_t> before,
                                                                              std::uint64_t limit) const {
    // Clamped before the key is built, so requests for 20000 and 10000 rows share the key
    // "heartbeats:-:10000" as well as the result.
    limit = std::min(limit, HEARTBEAT_PAGE_CAP);
    return read_kept<std::string>(
        path_, answer_key("heartbeats", {before, limit}),
        [&](StoreReader& reader) -> Outcome<std::string> {
            return json::to_json(OZRA_TRY(read_heartbeats(reader, before, limit)));
        },
        text_bytes);
}

// Looks the answer up without supplying any way to compute it. The cast is unchecked: it is right
// only because heartbeats_json stores a std::string under this query name, so a name must not be
// reused for another type. An empty pointer stays empty through the cast.
std::shared_ptr<const std::string> ConsensusUiStore::shared_heartbeats_json(std::optional<std::uint64_t> before,
                                                                           std::uint64_t limit) const {
    limit = std::min(limit, HEARTBEAT_PAGE_CAP);
    return std::static_pointer_cast<const std::string>(
        shared_answer(path_, answer_key("heartbeats", {before, limit})));
}

Outcome<std::vector<UiMetric>> ConsensusUiStore::metrics(std::optional<std::uint64_t> limit) const {
    std::vector<UiMetric> points;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        points = OZRA_TRY(read_metrics(reader, metric_cap(limit)));
        return {};
    }));
    return points;
}

Outcome<std::shared_ptr<const std::string>> ConsensusUiStore::metrics_json(std::optional<std::uint64_t> limit) const {
    const std::uint64_t cap = metric_cap(limit);
    return read_kept<std::string>(
        path_, answer_key("metrics", {cap}),
        [&](StoreReader& reader) -> Outcome<std::string> {
            return json::to_json(OZRA_TRY(read_metrics(reader, cap)));
        },
        text_bytes);
}

// The query name and the metric_cap value must match those in metrics_json, which stores the
// string that this cast expects.
std::shared_ptr<const std::string> ConsensusUiStore::shared_metrics_json(std::optional<std::uint64_t> limit) const {
    return std::static_pointer_cast<const std::string>(shared_answer(path_, answer_key("metrics", {metric_cap(limit)})));
}

namespace {

Outcome<std::optional<std::string>> read_block_detail(StoreReader& reader, std::string_view block_hash) {
    auto read = [&]() -> Outcome<std::optional<std::string>> {
        Statement& statement = *OZRA_TRY(reader.prepare(BLOCK_DETAIL_QUERY));
        OZRA_TRY(statement.bind_text(1, block_hash));
        // An unknown hash is an empty result, not an error.
        if (!OZRA_TRY(statement.step())) return std::optional<std::string>{};
        return std::optional<std::string>{OZRA_TRY(statement.column_text(0))};
    };
    return OZRA_TRY_CONTEXT(read(), "reading block detail");
}

// The boundary is exclusive: before 50 with window 10 reads heights 40 to 49. Without `before` it
// is one above the highest heartbeat, and on an empty table it is 0, which matches nothing. For
// before 5 and window 10 the lower bound is -5, harmless in SQLite's signed arithmetic. The
// statement has no ORDER BY, so callers must not rely on the order of the details.
Outcome<std::vector<std::string>> read_block_details_before(StoreReader& reader, std::optional<std::uint64_t> before,
                                                            std::uint64_t window) {
    Statement& statement = *OZRA_TRY(reader.prepare(
        "WITH boundary(value) AS ( SELECT COALESCE(?1, COALESCE(MAX(height), -1) + 1) FROM consensus_ui_heartbeats ) "
        "SELECT detail_json FROM consensus_ui_block_details, boundary WHERE height < boundary.value AND height >= "
        "boundary.value - ?2"));
    OZRA_TRY(bind_optional_u64(statement, 1, before));
    OZRA_TRY(statement.bind_u64(2, window));
    std::vector<std::string> details;
    auto read_rows = [&]() -> Status {
        while (OZRA_TRY(statement.step())) details.push_back(OZRA_TRY(statement.column_text(0)));
        return {};
    };
    OZRA_TRY_CONTEXT(read_rows(), "reading block details");
    return details;
}

// Uses the same boundary rule as read_block_details_before, so equal arguments cover equal
// heights; the two must be changed together. The ledger comparison in the selected columns uses
// IS, because = against a NULL winner yields NULL instead of false. The WHERE clause can use =, as
// a NULL there simply does not match.
Outcome<WalletRewardsByBlock> read_wallet_rewards_before(StoreReader& reader, std::string_view public_key,
                                                         std::optional<std::uint64_t> before, std::uint64_t window) {
    Statement& statement = *OZRA_TRY(reader.prepare(
        "WITH boundary(value) AS ( SELECT COALESCE(?2, COALESCE(MAX(height), -1) + 1) FROM consensus_ui_heartbeats ) "
        "SELECT block_hash, miner_public_key = ?1, ledger_miner_public_key IS ?1, heartbeat_reward, ledger_reward "
        "FROM consensus_ui_heartbeats, boundary WHERE height < boundary.value AND height >= boundary.value - ?3 AND "
        "(miner_public_key = ?1 OR ledger_miner_public_key = ?1)"));
    OZRA_TRY(statement.bind_text(1, public_key));
    OZRA_TRY(bind_optional_u64(statement, 2, before));
    OZRA_TRY(statement.bind_u64(3, window));
    WalletRewardsByBlock rewards;
    auto read_rows = [&]() -> Status {
        while (OZRA_TRY(statement.step())) {
            std::string block_hash = OZRA_TRY(statement.column_text(0));
            WalletRewards entry;
            // The WHERE clause accepts a row for either role, so each reward is taken only if its
            // own flag is set; the other may belong to a different key. A key that both mined the
            // heartbeat and won its ledger block gets both.
            if (OZRA_TRY(column_bool(statement, 1))) entry.heartbeat_reward = OZRA_TRY(statement.column_u64(3));
            if (OZRA_TRY(column_bool(statement, 2))) entry.ledger_reward = OZRA_TRY(statement.column_u64(4));
            rewards.insert_or_assign(std::move(block_hash), entry);
        }
        return {};
    };
    OZRA_TRY_CONTEXT(read_rows(), "decoding wallet rewards");
    return rewards;
}

}  // namespace

Outcome<std::optional<std::string>> ConsensusUiStore::block_detail(std::string_view block_hash) const {
    std::optional<std::string> detail;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        detail = OZRA_TRY(read_block_detail(reader, block_hash));
        return {};
    }));
    return detail;
}

// Summary and detail come from one read, so they belong to the same state of the store. If either
// is absent the result is empty; a block is never returned with only half of its data.
Outcome<std::optional<std::pair<UiHeartbeat, std::string>>> ConsensusUiStore::projected_block(
    std::string_view block_hash) const {
    using Found = std::optional<std::pair<UiHeartbeat, std::string>>;
    Found found;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        auto read_summary = [&]() -> Outcome<std::optional<UiHeartbeat>> {
            Statement& statement = *OZRA_TRY(reader.prepare("SELECT " + heartbeat_list_columns() +
                                                            " FROM consensus_ui_heartbeats WHERE block_hash = ?1"));
            OZRA_TRY(statement.bind_text(1, block_hash));
            if (!OZRA_TRY(statement.step())) return std::optional<UiHeartbeat>{};
            return std::optional<UiHeartbeat>{OZRA_TRY(decode_heartbeat(statement))};
        };
        auto summary = OZRA_TRY_CONTEXT(read_summary(), "reading Heartbeat summary");
        if (!summary) return {};
        auto detail = OZRA_TRY(read_block_detail(reader, block_hash));
        if (!detail) return {};
        found.emplace(std::move(*summary), std::move(*detail));
        return {};
    }));
    return found;
}

namespace {

// A store with nothing above genesis gives default boards: zero counts, empty rankings and no
// heights or timestamps. Otherwise kept figures are preferred, and the SQL below runs only if they
// have no answer for this range and limit.
Outcome<UiLeaderboards> read_leaderboards(StoreReader& reader, bool bounded, std::uint64_t window,
                                          std::uint64_t limit) {
    UiLeaderboards boards;
    const auto range = OZRA_TRY(statistics_window(reader, bounded, window));
    if (!range) return boards;
    if (auto kept = OZRA_TRY(kept_leaderboards(prepare_of(reader), range->start, range->top, limit))) {
        return std::move(*kept);
    }
    boards.from_height = range->start;
    boards.to_height = range->top;

    // SUM over no rows is NULL, which COALESCE turns into 0; this happens for a window of 0. MIN
    // and MAX are left as NULL and read as optional values instead, because 0 would look like a
    // real timestamp. COUNT(DISTINCT) skips NULL, so heartbeats without a ledger winner add no
    // winner.
    Statement& totals = *OZRA_TRY(reader.prepare(
        "SELECT COUNT(*), COALESCE(SUM(has_ledger_block), 0), COALESCE(SUM(heartbeat_reward), 0), "
        "COALESCE(SUM(ledger_reward), 0), COUNT(DISTINCT miner_public_key), "
        "COUNT(DISTINCT ledger_miner_public_key), MIN(timestamp), MAX(timestamp) FROM consensus_ui_heartbeats "
        "WHERE height >= ?1"));
    OZRA_TRY(totals.bind_u64(1, range->start));
    if (OZRA_TRY(totals.step())) {
        boards.heartbeats = OZRA_TRY(totals.column_u64(0));
        boards.ledger_blocks = OZRA_TRY(totals.column_u64(1));
        boards.heartbeat_rewards = OZRA_TRY(totals.column_u64(2));
        boards.ledger_rewards = OZRA_TRY(totals.column_u64(3));
        boards.heartbeat_miner_count = OZRA_TRY(totals.column_u64(4));
        boards.ledger_winner_count = OZRA_TRY(totals.column_u64(5));
        boards.from_timestamp = OZRA_TRY(column_optional_u64(totals, 6));
        boards.to_timestamp = OZRA_TRY(column_optional_u64(totals, 7));
    }

    boards.heartbeat_miners =
        OZRA_TRY(miner_ranking(reader, "miner_public_key", "heartbeat_reward", range->start, limit));
    boards.ledger_winners =
        OZRA_TRY(miner_ranking(reader, "ledger_miner_public_key", "ledger_reward", range->start, limit));
    return boards;
}

// sizeof covers only the string object inside a rank, so the capacity of the address is added for
// its text.
std::size_t leaderboards_bytes(const UiLeaderboards& boards) {
    std::size_t bytes = sizeof(UiLeaderboards);
    for (const auto* ranks : {&boards.heartbeat_miners, &boards.ledger_winners}) {
        for (const UiMinerRank& rank : *ranks) bytes += sizeof(UiMinerRank) + rank.address.capacity();
    }
    return bytes;
}

}  // namespace

Outcome<UiLeaderboards> ConsensusUiStore::leaderboards(bool bounded, std::uint64_t window,
                                                       std::uint64_t limit) const {
    // The limit is bound as a signed 64-bit SQL integer, so larger values are cut to the largest
    // one it can hold.
    limit = std::min(limit, SQL_INTEGER_MAX);
    UiLeaderboards boards;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        boards = OZRA_TRY(read_leaderboards(reader, bounded, window, limit));
        return {};
    }));
    return boards;
}

// Shares its name with the free function that read_leaderboards calls, which takes a Prepare and a
// resolved height range. This member keeps the finished boards under a key such as
// "leaderboards:1:100:20" for a bounded window of 100 and a limit of 20.
Outcome<std::shared_ptr<const UiLeaderboards>> ConsensusUiStore::kept_leaderboards(bool bounded, std::uint64_t window,
                                                                                   std::uint64_t limit) const {
    limit = std::min(limit, SQL_INTEGER_MAX);
    return read_kept<UiLeaderboards>(
        path_, answer_key("leaderboards", {bounded ? 1 : 0, window, limit}),
        [&](StoreReader& reader) { return read_leaderboards(reader, bounded, window, limit); }, leaderboards_bytes);
}

// The window is part of the key even when `bounded` is false and it has no effect on the boards,
// so callers must pass the same value here as to kept_leaderboards.
std::shared_ptr<const UiLeaderboards> ConsensusUiStore::shared_leaderboards(bool bounded, std::uint64_t window,
                                                                           std::uint64_t limit) const {
    limit = std::min(limit, SQL_INTEGER_MAX);
    return std::static_pointer_cast<const UiLeaderboards>(
        shared_answer(path_, answer_key("leaderboards", {bounded ? 1 : 0, window, limit})));
}

// Mixes two scopes: heartbeats and ledger_blocks count the whole window, while the other counts
// and sums belong to the given key. A key with no activity still gets the window's heights and
// totals, with zeros for its own share.
Outcome<UiMiningSummary> ConsensusUiStore::mining_summary(std::string_view public_key, bool bounded,
                                                          std::uint64_t window) const {
    UiMiningSummary summary;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        const auto range = OZRA_TRY(statistics_window(reader, bounded, window));
        if (!range) return {};
        if (auto kept = OZRA_TRY(kept_mining_summary(prepare_of(reader), public_key, range->start, range->top))) {
            summary = *kept;
            return {};
        }
        summary.from_height = range->start;
        summary.to_height = range->top;

        // A comparison is 1 or 0 in SQLite, so summing it counts the matching rows. CASE without
        // ELSE yields NULL for other keys' rows, which SUM skips. IS is used for the ledger winner
        // because that column may be NULL.
        Statement& blocks = *OZRA_TRY(reader.prepare(
            "SELECT COUNT(*), COALESCE(SUM(has_ledger_block), 0), COALESCE(SUM(miner_public_key = ?2), 0), "
            "COALESCE(SUM(CASE WHEN miner_public_key = ?2 THEN heartbeat_reward END), 0), "
            "COALESCE(SUM(ledger_miner_public_key IS ?2), 0), "
            "COALESCE(SUM(CASE WHEN ledger_miner_public_key IS ?2 THEN ledger_reward END), 0), MIN(timestamp), "
            "MAX(timestamp) FROM consensus_ui_heartbeats WHERE height >= ?1"));
        OZRA_TRY(blocks.bind_u64(1, range->start));
        OZRA_TRY(blocks.bind_text(2, public_key));
        if (OZRA_TRY(blocks.step())) {
            summary.heartbeats = OZRA_TRY(blocks.column_u64(0));
            summary.ledger_blocks = OZRA_TRY(blocks.column_u64(1));
            summary.heartbeat_blocks = OZRA_TRY(blocks.column_u64(2));
            summary.heartbeat_rewards = OZRA_TRY(blocks.column_u64(3));
            summary.ledger_wins = OZRA_TRY(blocks.column_u64(4));
            summary.ledger_rewards = OZRA_TRY(blocks.column_u64(5));
            summary.from_timestamp = OZRA_TRY(column_optional_u64(blocks, 6));
            summary.to_timestamp = OZRA_TRY(column_optional_u64(blocks, 7));
        }

        // Tickets are totalled in a statement of their own, over the same start height. Joining
        // them to the heartbeats would repeat a heartbeat for each of its tickets and inflate the
        // counts above.
        Statement& tickets = *OZRA_TRY(reader.prepare(
            "SELECT COUNT(*), COALESCE(SUM(budget), 0), COALESCE(SUM(fee), 0) FROM consensus_ui_tickets "
            "WHERE mining_public_key = ?2 AND height >= ?1"));
        OZRA_TRY(tickets.bind_u64(1, range->start));
        OZRA_TRY(tickets.bind_text(2, public_key));
        if (OZRA_TRY(tickets.step())) {
            summary.tickets = OZRA_TRY(tickets.column_u64(0));
            summary.ticket_budget = OZRA_TRY(tickets.column_u64(1));
            summary.ticket_fees = OZRA_TRY(tickets.column_u64(2));
        }
        return {};
    }));
    return summary;
}

Outcome<std::vector<std::string>> ConsensusUiStore::block_details_before(std::optional<std::uint64_t> before,
                                                                         std::uint64_t window) const {
    std::vector<std::string> details;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        details = OZRA_TRY(read_block_details_before(reader, before, window));
        return {};
    }));
    return details;
}

Outcome<WalletRewardsByBlock> ConsensusUiStore::wallet_rewards_before(std::string_view public_key,
                                                                      std::optional<std::uint64_t> before,
                                                                      std::uint64_t window) const {
    WalletRewardsByBlock rewards;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        rewards = OZRA_TRY(read_wallet_rewards_before(reader, public_key, before, window));
        return {};
    }));
    return rewards;
}

// Both reads must stay inside one read_store call. Without `before`, each statement works out its
// boundary from the highest stored heartbeat, and a projection pass between two separate reads
// could shift one of them. The details cover every block in the window, the rewards only those
// where the key mined or won, so a detail may have no rewards entry.
Outcome<UiWalletPageRows> ConsensusUiStore::wallet_page_rows(std::string_view public_key,
                                                             std::optional<std::uint64_t> before,
                                                             std::uint64_t window) const {
    UiWalletPageRows rows;
    OZRA_TRY(read_store(path_, [&](StoreReader& reader) -> Status {
        rows.rewards = OZRA_TRY(read_wallet_rewards_before(reader, public_key, before, window));
        rows.details = OZRA_TRY(read_block_details_before(reader, before, window));
        return {};
    }));
    return rows;
}

}  // namespace ozra::adapters::consensus_ui_store
