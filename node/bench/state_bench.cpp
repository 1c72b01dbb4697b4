// What a block costs on large states: the state transition plus the state
// root of the result, on states with 100,000 to 3,000,000 unspent outputs; and
// the heap memory of 257 retained states derived one from another over
// the 300,000-output state, against the memory of that one state.

#include <malloc.h>

#include <deque>
#include <limits>

#include <benchmark/benchmark.h>

#include "bench_network.hpp"
#include "large_state.hpp"
#include "consensus/genesis.hpp"
#include "consensus/block_template.hpp"
#include "consensus/network.hpp"
#include "consensus/transition.hpp"

namespace ozra::consensus {
namespace {

using ozra::bench::large_state;
using ozra::bench::synthetic_outpoint;

// A block's walks: the transition (whose supply check reads the sum the
// map keeps) and the state root of the result, beside the state root alone
// of the same state.
void BM_TransitionAndStateRoot(benchmark::State& bench) {
    if (!ozra::bench::require_testnet(bench)) return;
    const ConsensusState state = large_state(static_cast<std::uint32_t>(bench.range(0)));
    auto block = child_template(state, state.block_timestamp + 60, Hash32{7}, {}, {}, std::nullopt);
    if (!block) {
        bench.SkipWithError(block.error().to_string().c_str());
        return;
    }
    for (auto _ : bench) {
        auto result = transition(state, *block);
        benchmark::DoNotOptimize(result->state.state_root());
    }
    bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_TransitionAndStateRoot)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Unit(benchmark::kMillisecond);

void BM_StateRootAlone_Baseline(benchmark::State& bench) {
    if (!ozra::bench::require_testnet(bench)) return;
    const ConsensusState state = large_state(static_cast<std::uint32_t>(bench.range(0)));
    for (auto _ : bench) benchmark::DoNotOptimize(state.state_root());
    bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_StateRootAlone_Baseline)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Unit(benchmark::kMillisecond);

// Baseline beside it: a deep copy of the same UTXO set into a std::map,
// what every state would cost without structure sharing.
void BM_DeepCopyOfTheUtxoSet_Baseline(benchmark::State& bench) {
    if (!ozra::bench::require_testnet(bench)) return;
    const ConsensusState state = large_state(static_cast<std::uint32_t>(bench.range(0)));
    for (auto _ : bench) {
        std::map<OutPoint, Output> copy(state.utxos.begin(), state.utxos.end());
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_DeepCopyOfTheUtxoSet_Baseline)->Arg(3'000)->Arg(300'000)->Unit(benchmark::kMillisecond);

// Heap bytes in use. Resident pages would also count memory that earlier
// benchmarks freed but the allocator kept.
double heap_in_use_mb() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

void BM_RetainedStatesMemory(benchmark::State& bench) {
    if (!ozra::bench::require_testnet(bench)) return;
    for (auto _ : bench) {
        const double before = heap_in_use_mb();
        std::deque<ConsensusState> retained;
        retained.push_back(large_state(300'000));
        const double one = heap_in_use_mb() - before;
        // Each derived state spends one output and creates two, as a block does.
        for (std::uint32_t i = 1; i < 257; ++i) {
            ConsensusState child = retained.back();
            child.height += 1;
            child.utxos.erase(synthetic_outpoint(i));
            child.utxos.insert_or_assign(synthetic_outpoint(1'000'000 + 2 * i), Output{{}, 1});
            child.utxos.insert_or_assign(synthetic_outpoint(1'000'001 + 2 * i), Output{{}, 1});
            retained.push_back(std::move(child));
        }
        const double all = heap_in_use_mb() - before;
        bench.counters["one_state_mb"] = one;
        bench.counters["retained_257_mb"] = all;
        bench.counters["ratio"] = all / one;
        benchmark::DoNotOptimize(retained);
    }
}
BENCHMARK(BM_RetainedStatesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ozra::consensus
