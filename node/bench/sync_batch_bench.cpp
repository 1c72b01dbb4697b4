// A received batch of 8 blocks during sync, on states of 1,000,000 and
// 3,000,000 unspent outputs: the transitions one after another, then the
// post-state roots of the 8 states checked on every core at once, as a range
// import checks them ahead (check_block_run), beside the same work with the
// roots walked one after another on one thread. Both in the same run; the
// CPU time is the whole process's. The header checks and the proof of work,
// which synthetic blocks cannot pass and which cost nothing beside the
// walks, are left out.

#include <algorithm>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_network.hpp"
#include "large_state.hpp"

namespace ozra::consensus {
namespace {

constexpr std::size_t BATCH = 8;

void accept_batch(benchmark::State& bench, std::size_t workers) {
    if (!ozra::bench::require_testnet(bench)) return;
    const auto made = ozra::bench::sync_batch(static_cast<std::uint32_t>(bench.range(0)), BATCH);
    if (const auto* error = std::get_if<std::string>(&made)) {
        bench.SkipWithError(error->c_str());
        return;
    }
    const ozra::bench::SyncBatch* batch = &std::get<ozra::bench::SyncBatch>(made);
    for (auto _ : bench) {
        if (!ozra::bench::check_sync_batch(*batch, workers)) {
            bench.SkipWithError("a synthetic block's post-state root does not match");
            return;
        }
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(BATCH));
    bench.counters["workers"] = static_cast<double>(workers);
}

void BM_SyncBatchAcceptance(benchmark::State& bench) {
    accept_batch(bench, std::max<std::size_t>(1, std::thread::hardware_concurrency()));
}
BENCHMARK(BM_SyncBatchAcceptance)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_SyncBatchAcceptance_OneThread_Baseline(benchmark::State& bench) { accept_batch(bench, 1); }
BENCHMARK(BM_SyncBatchAcceptance_OneThread_Baseline)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace ozra::consensus
