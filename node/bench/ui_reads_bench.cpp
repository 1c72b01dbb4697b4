// The reads of ui.sqlite3 on synthetic stores of a year (525,600 rows) and
// five years (2,628,000 rows) of Heartbeats: 50 miners, a Ledger block on
// every third row won by one of 20 keys, a ticket on every tenth. Each read
// is cold: no kept answer, as for the first request after a projection pass.
//
// - BM_UiReads_Stats/rows/window: the public statistics' leaderboards
//   (window 0 hour, 1 day, 2 week, 3 all) from the kept figures, beside
//   ..._BaselineScan, the scans over the rows that answered before.
// - BM_UiReads_MiningSummary/rows/window: the operator's mining summary of one
//   miner, beside its scan.
// - BM_UiReads_Metrics/rows: the whole sampled chart series, beside its scan.
// - BM_UiReads_OpeningCheck/rows: what start-up does before its projection
//   (schema, migration, stale rows, figures in step), beside the stale-row scan.
// - BM_UiReads_HeartbeatsPage, _WalletPage, _BlockDetail/rows: the bounded
//   reads of the other routes, beside _BaselineTrivialRead, one read of one
//   row through the same kept connection.
// - BM_UiReads_StatsRoute/rows/window: GET /api/public/stats cold over a
//   keep-alive connection (the node is the bench fixture's), beside
//   _Baseline404 of the same listener.
// - BM_UiReads_ProjectAndUnprojectOneBlock/rows and BM_UiReads_RebuildFigures/rows:
//   the figures' cost on the write side, beside the trivial read.
// Names for scale.json reads_ms: stats_{hour,day,week,all}, mining_summary_all,
// metrics, opening_check, heartbeats_page, wallet_page, block_detail,
// stats_route_all, each at 525600 and 2628000 rows.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/consensus_ui_store/shared_answers.hpp"
#include "adapters/consensus_ui_store/store_reader.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "app/public_api/routes.hpp"
#include "bench_http.hpp"
#include "bench_network.hpp"
#include "bench_route_server.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

// Times the reads, and two of the writes, of a SQLite-backed store filled with rows computed from
// their height alone, so that each run meets the same data. A benchmark takes its store from
// year_store, which fills it at the first request and shares it for the rest of the process. The
// store's own methods are timed beside Scan, which puts plain SQL to the same file through its own
// connection, and the route benchmarks go through an HTTP listener reading that file. Because the
// stores are shared, a benchmark that writes has to leave the rows as it found them.
constexpr std::uint64_t YEAR = 525'600;
// At one row a minute a year is 365 * 1,440 = 525,600 rows, and five of them are 2,628,000.
constexpr std::uint64_t FIVE_YEARS = 2'628'000;
constexpr std::uint64_t ROWS_PER_PASS = 100'000;
// Each pair is whether the window is bounded and how many heights it spans: 60, 24 * 60 = 1,440
// and 7 * 1,440 = 10,080. The benchmarks' second argument is an index into this array, so its
// order must match the names in BM_UiReads_StatsRoute.
constexpr std::pair<bool, std::uint64_t> WINDOWS[] = {{true, 60}, {true, 1'440}, {true, 10'080}, {false, 0}};
constexpr std::uint64_t LEADERBOARD = 25;

// Overwrites the miner and reward of a synthetic row and adds Ledger blocks and tickets by height.
// The result depends on nothing but the height, so a row can be made again later, as the
// unprojecting benchmark does for the top one.
ProjectionRow year_row(std::uint64_t height) {
    ProjectionRow row = test::synthetic_row(height);
    const std::uint64_t mixed = height * 2'654'435'761u;
    // The multiplier leaves 11 when divided by 50, and 11 shares no factor with 50, so any 50
    // heights in a row give 50 different key numbers. Key 7, which the summary and wallet
    // benchmarks ask for, falls on heights 37, 87, 137 and so on: once or twice in an hour's 60
    // rows, and 10,512 times in a year.
    row.miner_public_key = test::key_hex(mixed % 50);
    row.heartbeat_reward = 1'000'000 + mixed % 1'000;
    // Height 0 divides by 3 as well, so it is kept out by name.
    if (height > 0 && height % 3 == 0) {
        row.has_ledger_block = true;
        // Ledger keys are numbered from 100 to 119, apart from the miners' 0 to 49. The multiplier
        // leaves 1 when divided by 20, so height 3 gives key 103 and height 21 gives key 101.
        row.ledger_miner_public_key = test::key_hex(100 + mixed % 20);
        row.ledger_reward = 500'000 + mixed % 100;
    }
    if (height % 10 == 0) {
        // On multiples of 10 the key number can only be 0, 10, 20, 30 or 40: height 10 gives 110 %
        // 50 = 10. Key 7 therefore gets no ticket here.
        row.tickets.push_back({test::value_hex(0x71, height), test::key_hex(mixed % 50), 10'000'000, 20'000});
    }
    return row;
}

// The process id in the name keeps two runs at the same time out of each other's files.
std::filesystem::path reads_bench_dir() {
    return std::filesystem::temp_directory_path() / ("ozra-ui-reads-bench-" + std::to_string(::getpid()));
}

// Removes the directory at normal exit. The object is set up before main, and the stores are
// function-local statics made later, so they are destroyed first and the files go after their
// owners. A std::abort runs no destructors and leaves the directory behind.
struct RemoveReadsBenchDir {
    ~RemoveReadsBenchDir() {
        // The overload taking an error code reports a file system error there instead of throwing
        // out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(reads_bench_dir(), ignored);
    }
} remove_reads_bench_dir;

// Filled through the projection's own write, a pass of 100,000 rows at a time.
const ConsensusUiStore& year_store(std::uint64_t rows) {
    // The lock is held for the whole fill, so a second caller of the same size waits and then gets
    // the filled store. The stores are static because the library may call a benchmark function
    // several times while it looks for an iteration count, and a fill for each call would take far
    // longer than the reads.
    static std::mutex guard;
    static std::map<std::uint64_t, std::unique_ptr<ConsensusUiStore>> stores;
    std::lock_guard lock(guard);
    // The map holds pointers, so a reference handed out earlier stays valid when another size is
    // added.
    auto& slot = stores[rows];
    if (slot) return *slot;
    std::filesystem::create_directories(reads_bench_dir());
    slot = std::make_unique<ConsensusUiStore>(reads_bench_dir() / ("ui-" + std::to_string(rows) + ".sqlite3"));
    {
        // The connection is closed at the end of this block, before the first pass writes.
        auto connection = slot->connect();
        if (!connection || !create_schema(*connection)) std::abort();
    }
    // A year takes six passes, the last with heights 500,000 to 525,599; five years take 27, the
    // last with 28,000 rows.
    for (std::uint64_t from = 0; from < rows; from += ROWS_PER_PASS) {
        ProjectionBatch batch;
        // Each later pass builds on the last height of the one before, 99,999 for the second. The
        // first leaves the common height unset, as nothing is stored yet.
        if (from > 0) batch.common_height = from - 1;
        for (std::uint64_t h = from; h < std::min(rows, from + ROWS_PER_PASS); ++h) batch.rows.push_back(year_row(h));
        batch.status = test::status_of(batch.rows);
        // A failed pass ends the process, so no benchmark is timed on a store filled only in part.
        if (auto done = slot->apply_projection(batch); !done) {
            std::fprintf(stderr, "filling the bench store failed: %s\n", done.error().chain().c_str());
            std::abort();
        }
    }
    return *slot;
}

// The scans that answered before the figures were kept, as they read.
struct Scan {
    sqlite::Connection db;

    // Reads the first column of the first row and takes NULL as 0. A query with more columns still
    // has all its aggregates computed by that one step, which is how leaderboards uses it.
    std::uint64_t number(const std::string& sql) {
        auto s = db.prepare(sql);
        if (!s || !s->step().value()) std::abort();
        return s->column_type(0) == sqlite::ColumnType::null ? 0 : s->column_u64(0).value();
    }

    // Runs one query for the totals and one grouped query per leaderboard. The returned sum of
    // rows counted and rows listed has no meaning of its own; it gives the caller a value to hand
    // to DoNotOptimize.
    std::size_t leaderboards(std::uint64_t start) {
        const std::string from = std::to_string(start);
        std::size_t seen = number(
            "SELECT COUNT(*), COALESCE(SUM(has_ledger_block), 0), COALESCE(SUM(heartbeat_reward), 0), "
            "COALESCE(SUM(ledger_reward), 0), COUNT(DISTINCT miner_public_key), COUNT(DISTINCT "
            "ledger_miner_public_key), MIN(timestamp), MAX(timestamp) FROM consensus_ui_heartbeats WHERE height >= " +
            from);
        for (const auto& [key, reward] : {std::pair{"miner_public_key", "heartbeat_reward"},
                                          std::pair{"ledger_miner_public_key", "ledger_reward"}}) {
            // Column names cannot be bound as parameters, so they are joined into the text; they
            // come from the fixed pairs above. Rows without a key are left out, as they would
            // otherwise form a group of their own. The limit of 25 must stay equal to LEADERBOARD
            // for the two sides to do comparable work.
            auto s = db.prepare(std::string("SELECT ") + key + ", COUNT(*) AS blocks, SUM(" + reward +
                                ") AS rewards FROM consensus_ui_heartbeats WHERE height >= " + from + " AND " + key +
                                " IS NOT NULL GROUP BY " + key + " ORDER BY blocks DESC, rewards DESC, " + key +
                                " LIMIT 25");
            while (s->step().value()) ++seen;
        }
        return seen;
    }

    std::uint64_t mining_summary(const std::string& key, std::uint64_t start) {
        const std::string from = std::to_string(start);
        // The numbered parameters let one bound key serve every place it appears in. IS compares a
        // NULL Ledger key as false where = would give NULL, a CASE without ELSE gives NULL, which
        // SUM passes over, and COALESCE turns the sum of no rows into 0.
        auto s = db.prepare(
            "SELECT COUNT(*), COALESCE(SUM(has_ledger_block), 0), COALESCE(SUM(miner_public_key = ?2), 0), "
            "COALESCE(SUM(CASE WHEN miner_public_key = ?2 THEN heartbeat_reward END), 0), "
            "COALESCE(SUM(ledger_miner_public_key IS ?2), 0), "
            "COALESCE(SUM(CASE WHEN ledger_miner_public_key IS ?2 THEN ledger_reward END), 0), MIN(timestamp), "
            "MAX(timestamp) FROM consensus_ui_heartbeats WHERE height >= ?1");
        (void)s->bind_u64(1, start);
        (void)s->bind_text(2, key);
        if (!s->step().value()) std::abort();
        auto t = db.prepare(
            "SELECT COUNT(*), COALESCE(SUM(budget), 0), COALESCE(SUM(fee), 0) FROM consensus_ui_tickets "
            "WHERE mining_public_key = ?2 AND height >= ?1");
        (void)t->bind_u64(1, start);
        (void)t->bind_text(2, key);
        if (!t->step().value()) std::abort();
        // Column 2 is the number of Heartbeats the key won, to which its tickets are added.
        return s->column_u64(2).value() + t->column_u64(0).value();
    }

    std::size_t metrics() {
        const std::uint64_t rows = number("SELECT COUNT(*) FROM consensus_ui_heartbeats");
        // Rounds up so that about 600 points remain: 525,600 rows give a step of 876, hence 600
        // multiples from height 0 on, and the top height 525,599 comes in through the OR as the
        // 601st. The lower bound of 1 keeps an empty table from giving a modulus of 0.
        const std::uint64_t step = std::max<std::uint64_t>(1, (rows + 599) / 600);
        auto s = db.prepare(
            "SELECT height, timestamp, target, has_ledger_block, ledger_transaction_count, "
            "cumulative_ledger_transactions, heartbeat_bytes, chain_bytes, interval_seconds, minted, utxos, "
            "ledger_blocks, active_tickets, ticket_weight FROM consensus_ui_heartbeats WHERE height % " +
            std::to_string(step) + " = 0 OR height = (SELECT MAX(height) FROM consensus_ui_heartbeats) ORDER BY height DESC");
        std::size_t seen = 0;
        while (s->step().value()) ++seen;
        // The points are stepped through but their columns are not read, so the scan's time leaves
        // out building the series.
        return seen;
    }
};

// Opens a connection of its own, which the Scan then owns for as long as the benchmark runs.
Scan scan_of(const ConsensusUiStore& store) { return Scan{store.connect().value()}; }

// Gives the first height of a window on a store whose top is rows - 1. For the hour on a year's
// store that is 525,540, so heights up to 525,599 make exactly 60 rows. The unbounded window
// starts at 1 and leaves out height 0.
std::uint64_t window_start(std::int64_t window, std::uint64_t rows) {
    const auto [bounded, heights] = WINDOWS[window];
    return bounded ? rows - heights : 1;
}

void BM_UiReads_Stats(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    const auto [bounded, heights] = WINDOWS[state.range(1)];
    for (auto _ : state) {
        auto boards = store.leaderboards(bounded, heights, LEADERBOARD);
        // An empty leaderboard counts as a failure, since every row has a miner; otherwise a read
        // that found nothing would pass as a fast one.
        if (!boards || boards->heartbeat_miners.empty()) state.SkipWithError("statistics failed");
        benchmark::DoNotOptimize(boards);
    }
}

void BM_UiReads_Stats_BaselineScan(benchmark::State& state) {
    Scan scan = scan_of(year_store(state.range(0)));
    const std::uint64_t start = window_start(state.range(1), state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(scan.leaderboards(start));
}

void BM_UiReads_MiningSummary(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    const auto [bounded, heights] = WINDOWS[state.range(1)];
    for (auto _ : state) {
        auto summary = store.mining_summary(test::key_hex(7), bounded, heights);
        // Key 7 wins one height in every 50, so even the shortest window of 60 heights holds one
        // of its Heartbeats and a count of 0 means a wrong read.
        if (!summary || summary->heartbeats == 0) state.SkipWithError("mining summary failed");
        benchmark::DoNotOptimize(summary);
    }
}

void BM_UiReads_MiningSummary_BaselineScan(benchmark::State& state) {
    Scan scan = scan_of(year_store(state.range(0)));
    const std::uint64_t start = window_start(state.range(1), state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(scan.mining_summary(test::key_hex(7), start));
}

void BM_UiReads_Metrics(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    for (auto _ : state) {
        auto points = store.metrics(std::nullopt);
        // The bound lies below the roughly 600 points that the scan's sampling gives, so it
        // catches a short series without fixing the exact number.
        if (!points || points->size() < 500) state.SkipWithError("metrics failed");
        benchmark::DoNotOptimize(points);
    }
}

void BM_UiReads_Metrics_BaselineScan(benchmark::State& state) {
    Scan scan = scan_of(year_store(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(scan.metrics());
}

// Start-up's opening of a store it finds, up to its projection.
void BM_UiReads_OpeningCheck(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    for (auto _ : state) {
        // Connecting is inside the loop, so each iteration pays for a fresh connection as an
        // opening does.
        auto connection = store.connect();
        // This has to be asked before create_schema, so that the answer describes the file as it
        // was found.
        auto probe = connection->prepare(
            "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'consensus_ui_tickets')");
        const bool had_tickets = probe && probe->step().value() && probe->column_i64(0).value() != 0;
        const bool created = static_cast<bool>(create_schema(*connection));
        auto added = migrate_schema(*connection);
        // Requires that the migration succeeded and reported false, so what is timed is the
        // opening of an up-to-date store and not a conversion. The chain stops at the first
        // failure, and the figures are looked at only after the stale rows.
        const bool ok = created && added && !*added &&
                        discard_stale_rows(*connection, !had_tickets) && bring_figures_in_step(*connection);
        if (!ok || !had_tickets) state.SkipWithError("opening failed");
    }
}

void BM_UiReads_OpeningCheck_BaselineScan(benchmark::State& state) {
    Scan scan = scan_of(year_store(state.range(0)));
    for (auto _ : state) {
        // The first EXISTS can stop early only at a row with chain_bytes 0, while the other two
        // stop at the first row they meet.
        benchmark::DoNotOptimize(scan.number(
            "SELECT EXISTS(SELECT 1 FROM consensus_ui_heartbeats WHERE chain_bytes = 0) OR "
            "(EXISTS(SELECT 1 FROM consensus_ui_heartbeats) AND NOT EXISTS(SELECT 1 FROM consensus_ui_block_details))"));
    }
}

void BM_UiReads_HeartbeatsPage(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    for (auto _ : state) {
        auto rows = store.heartbeats_before(std::nullopt, 200);
        // Both sizes hold far more than 200 rows, so a shorter page is an error.
        if (!rows || rows->size() != 200) state.SkipWithError("page failed");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_UiReads_WalletPage(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    for (auto _ : state) {
        auto rows = store.wallet_page_rows(test::key_hex(7), std::nullopt, 200);
        if (!rows || rows->details.size() != 200) state.SkipWithError("wallet page failed");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_UiReads_BlockDetail(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    // The block in the middle of the store, height 262,800 for a year. The hash is made before the
    // loop and stays out of the time.
    const std::string hash = test::block_hash_hex(state.range(0) / 2);
    for (auto _ : state) {
        auto detail = store.projected_block(hash);
        // The outer test catches a failed read, the inner one a block that was not found.
        if (!detail || !*detail) state.SkipWithError("block detail failed");
        benchmark::DoNotOptimize(detail);
    }
}

void BM_UiReads_BaselineTrivialRead(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    for (auto _ : state) {
        std::uint64_t height = 0;
        // The lambda returns a Status so that OZRA_TRY can leave it early with the error, which
        // then shows in read.
        auto read = read_store(store.path(), [&](StoreReader& reader) -> Status {
            sqlite::Statement& s = *OZRA_TRY(reader.prepare("SELECT height FROM consensus_ui_status"));
            if (OZRA_TRY(s.step())) height = OZRA_TRY(s.column_u64(0));
            return {};
        });
        if (!read) state.SkipWithError("trivial read failed");
        benchmark::DoNotOptimize(height);
    }
}

// The public listener over the bench fixture's node, reading the synthetic store.
struct StatsServer {
    ozra::test::TempDir dir;
    app::http_api::OperatorContext state;
    std::unique_ptr<bench::RouteServer> server;
    explicit StatsServer(const ConsensusUiStore& store) : state(bench::fixture_state(dir.path())) {
        // Pointed at the synthetic store before the public context is made from state, so that the
        // routes are built over that file.
        state.ui_store_path = store.path();
        server = std::make_unique<bench::RouteServer>(
            app::public_api::public_wallet_router(app::http_api::PublicContext(state)).dispatcher());
    }
};

// Keeps one listener per store size for the whole process, so starting it is not repeated when the
// library calls the benchmark again.
StatsServer& stats_server(std::uint64_t rows) {
    static std::map<std::uint64_t, std::unique_ptr<StatsServer>> servers;
    auto& slot = servers[rows];
    if (!slot) slot = std::make_unique<StatsServer>(year_store(rows));
    return *slot;
}

// A commit that changes no row: every kept and shared answer is dropped, as
// by a projection pass, and the figures stay in step.
void forget_answers(const ConsensusUiStore& store) {
    // Declared before the connection and so released after it. SQLite commits a single statement
    // outside a transaction by itself, which puts the commit within this object's lifetime.
    const StoreWrite writing(store.path());
    auto connection = store.connect();
    if (!connection || !connection->execute("UPDATE consensus_ui_status SET height = height")) std::abort();
}

void route_requests(benchmark::State& state, const std::string& target) {
    if (!bench::require_testnet(state)) return;
    // The store is asked for before the server, so its static map is made first and destroyed
    // last: at exit the listeners are gone before the stores they read.
    const ConsensusUiStore& store = year_store(state.range(0));
    StatsServer& server = stats_server(state.range(0));
    ozra::test::RawSocket socket(server.server->port());
    // Lives outside the loop with the socket, as bytes read past one answer belong to the next on
    // the same connection.
    std::string pending;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        // The commit that drops the answers is kept out of the time. The 404 baseline goes through
        // the same pause and commit, so both carry the same overhead.
        state.PauseTiming();
        forget_answers(store);
        state.ResumeTiming();
        if (!socket.send(request) || !bench::read_answer(socket, pending)) state.SkipWithError("request failed");
    }
}

void BM_UiReads_StatsRoute(benchmark::State& state) {
    static const char* names[] = {"hour", "day", "week", "all"};
    route_requests(state, std::string("/api/public/stats?window=") + names[state.range(1)]);
}

void BM_UiReads_StatsRoute_Baseline404(benchmark::State& state) { route_requests(state, "/api/public/nothing"); }

// What keeping the figures adds to the projection's write: one block
// projected at the top and unprojected again (two passes, as a reorganisation
// of one block does), and the one-off count of a store whose figures are
// missing, as opening a file of an older build does.
void BM_UiReads_ProjectAndUnprojectOneBlock(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    // The new block's height equals the row count, 525,600 or 2,628,000. Both divide by 3 and by
    // 10, so year_row gives it a Ledger block and a ticket and the pass has every kind of row to
    // write.
    const std::uint64_t top = state.range(0) - 1;
    ProjectionBatch up;
    up.common_height = top;
    up.rows.push_back(year_row(top + 1));
    up.status = test::status_of(up.rows);
    // Has no rows, only the old top as common height and a status made from that row, so applying
    // it takes the block off again. Each iteration thus ends with the rows it began with, which
    // window_start and the other users of the store count on.
    ProjectionBatch down;
    down.common_height = top;
    down.status = test::status_of({year_row(top)});
    for (auto _ : state) {
        if (!store.apply_projection(up) || !store.apply_projection(down)) state.SkipWithError("projection failed");
    }
}

void BM_UiReads_RebuildFigures(benchmark::State& state) {
    const ConsensusUiStore& store = year_store(state.range(0));
    auto connection = store.connect();
    for (auto _ : state) {
        // The rebuild and its commit are one transaction per iteration, so the time includes
        // making the result durable, while opening the connection is left out.
        auto transaction = sqlite::Transaction::begin(*connection);
        if (!transaction || !rebuild_figures(*connection) || !transaction->commit()) state.SkipWithError("rebuild failed");
    }
}

// Registers eight runs, each size with each window. A benchmark that reads range(1) must be
// registered through this function, as read_sizes passes one argument only.
void read_sizes_and_windows(benchmark::internal::Benchmark* b) {
    for (const std::int64_t rows : {YEAR, FIVE_YEARS}) {
        for (std::int64_t window = 0; window < 4; ++window) b->Args({rows, window});
    }
}

void read_sizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t rows : {YEAR, FIVE_YEARS}) b->Arg(rows);
}

// With a minimum time the library raises the iteration count until a run lasts 0.2 seconds. The
// macro ends in the registered benchmark, so further settings can be chained to it.
#define FIGURES_BENCHMARK(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->MinTime(0.2)
// The scans of the whole table take seconds each at five years.
#define SCAN_BENCHMARK(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(3)

FIGURES_BENCHMARK(BM_UiReads_Stats)->Apply(read_sizes_and_windows);
SCAN_BENCHMARK(BM_UiReads_Stats_BaselineScan)->Apply(read_sizes_and_windows);
FIGURES_BENCHMARK(BM_UiReads_MiningSummary)->Apply(read_sizes_and_windows);
SCAN_BENCHMARK(BM_UiReads_MiningSummary_BaselineScan)->Apply(read_sizes_and_windows);
FIGURES_BENCHMARK(BM_UiReads_Metrics)->Apply(read_sizes);
SCAN_BENCHMARK(BM_UiReads_Metrics_BaselineScan)->Apply(read_sizes);
FIGURES_BENCHMARK(BM_UiReads_OpeningCheck)->Apply(read_sizes);
SCAN_BENCHMARK(BM_UiReads_OpeningCheck_BaselineScan)->Apply(read_sizes);
FIGURES_BENCHMARK(BM_UiReads_HeartbeatsPage)->Apply(read_sizes);
FIGURES_BENCHMARK(BM_UiReads_WalletPage)->Apply(read_sizes);
FIGURES_BENCHMARK(BM_UiReads_BlockDetail)->Apply(read_sizes);
FIGURES_BENCHMARK(BM_UiReads_BaselineTrivialRead)->Apply(read_sizes);
FIGURES_BENCHMARK(BM_UiReads_StatsRoute)->Apply(read_sizes_and_windows);
// The path that is not found has no window, so the sizes alone are enough.
FIGURES_BENCHMARK(BM_UiReads_StatsRoute_Baseline404)->Apply(read_sizes);
// Benchmarks run in the order of registration by default, so the two that write rows or figures
// come after the reads.
FIGURES_BENCHMARK(BM_UiReads_ProjectAndUnprojectOneBlock)->Apply(read_sizes);
BENCHMARK(BM_UiReads_RebuildFigures)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(read_sizes);

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
