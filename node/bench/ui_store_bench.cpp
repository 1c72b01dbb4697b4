// The explorer's Heartbeat list reads one page of 200 rows from a store of
// 100,000. The page costs a fresh connection, the query and the decoding of
// every row with the addresses of its keys; the baseline steps the same rows
// on an open connection without decoding, so the difference is what the
// store adds around SQLite.

#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

constexpr std::uint64_t stored_rows = 100'000;
constexpr std::uint64_t page = 200;

const ConsensusUiStore& filled_store() {
    static const ConsensusUiStore store = [] {
        auto dir = std::filesystem::temp_directory_path() / ("ozra-ui-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ConsensusUiStore filled(dir / "ui.sqlite3");
        auto rows = test::synthetic_rows(stored_rows);
        for (std::uint64_t h = 1; h < stored_rows; h += 10) rows[h].ledger_miner_public_key = test::key_hex(h % 7);
        if (!test::fill_store(filled, std::move(rows))) std::abort();
        return filled;
    }();
    return store;
}

struct RemoveBenchDir {
    ~RemoveBenchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(
            std::filesystem::temp_directory_path() / ("ozra-ui-bench-" + std::to_string(::getpid())), ignored);
    }
} remove_bench_dir;

void BM_HeartbeatsBeforePage200Of100k(benchmark::State& state) {
    const ConsensusUiStore& store = filled_store();
    std::uint64_t before = stored_rows / 2;
    for (auto _ : state) {
        auto rows = store.heartbeats_before(before, page);
        if (!rows || rows->size() != page) state.SkipWithError("page query failed");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_HeartbeatsBeforePage200Of100k)->Unit(benchmark::kMicrosecond);

void BM_RawPageStep200Of100k_Baseline(benchmark::State& state) {
    const ConsensusUiStore& store = filled_store();
    auto connection = store.connect();
    if (!connection) std::abort();
    auto statement = connection->prepare(
        "SELECT height, block_hash, parent_hash, timestamp, miner_public_key, target, ticket_count, has_ledger_block, "
        "ledger_transaction_count, ticket_budget, heartbeat_bytes, chain_bytes, interval_seconds, minted, utxos, "
        "tracked_tickets, ledger_blocks, active_tickets, ticket_weight, ledger_miner_public_key FROM "
        "consensus_ui_heartbeats WHERE height < ?2 ORDER BY height DESC LIMIT ?1");
    if (!statement) std::abort();
    for (auto _ : state) {
        if (!statement->reset() || !statement->bind_u64(1, page) || !statement->bind_u64(2, stored_rows / 2)) {
            state.SkipWithError("bind failed");
        }
        std::uint64_t rows = 0;
        while (statement->step().value()) ++rows;
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_RawPageStep200Of100k_Baseline)->Unit(benchmark::kMicrosecond);

// What every store operation pays before its query: a fresh connection and
// the first statement, which reads the schema.
void BM_ConnectAndPrepare_Part(benchmark::State& state) {
    const ConsensusUiStore& store = filled_store();
    for (auto _ : state) {
        auto connection = store.connect();
        auto statement = connection->prepare("SELECT height FROM consensus_ui_heartbeats WHERE height < ?1");
        if (!statement) state.SkipWithError("prepare failed");
        benchmark::DoNotOptimize(statement);
    }
}
BENCHMARK(BM_ConnectAndPrepare_Part)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
