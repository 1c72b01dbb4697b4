// The Stratum pool's templates after a tip change: one per payout address,
// 100 addresses, on states of 100,000 and 1,000,000 unspent outputs. Made
// together on every core (what the templates share computed once) beside
// today's way, one template after another on one thread. While the 100 are
// made, the local miner builds its own template on a thread of its own; its
// time is the counter own_template_ms, beside BM_OwnTemplateAlone_Baseline.
// The CPU time of the templates made together is the whole process's.

#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_network.hpp"
#include "large_state.hpp"
#include "consensus/block_template.hpp"
#include "consensus/network.hpp"

namespace ozra::consensus {
namespace {

constexpr std::size_t ADDRESSES = 100;

// The large state moved past the Stratum activation with a tracked ticket
// releasing its budget, so that every template pays a Heartbeat payout
// (a pool share to its address, the rest to the node's key).
ConsensusState pool_state(std::uint32_t outputs) {
    ConsensusState state = ozra::bench::large_state(outputs);
    const std::uint64_t height = chain_params().stratum_activation_height + 100;
    state.height = height;
    const Hash32 id{0x71};
    state.tracked_tickets.insert_or_assign(id, TrackedTicket{id, Hash32{0x72}, Hash32{0x73}, height - 5, 50'000'000, 1000});
    state.minted = state.monetary_total().value();
    return state;
}

std::vector<std::vector<RewardShare>> pool_splits() {
    std::vector<std::vector<RewardShare>> splits;
    for (std::size_t i = 0; i < ADDRESSES; ++i) {
        Hash32 address{};
        address[0] = static_cast<std::uint8_t>(i);
        address[1] = static_cast<std::uint8_t>(i >> 8);
        address[31] = 0xa5;
        splits.push_back({RewardShare{address, 9750}});
    }
    return splits;
}

std::size_t cores() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

const Hash32 NODE_KEY{0x42};

void BM_PoolTemplates100(benchmark::State& bench) {
    if (!ozra::bench::require_testnet(bench)) return;
    const ConsensusState state = pool_state(static_cast<std::uint32_t>(bench.range(0)));
    const auto splits = pool_splits();
    const std::uint64_t timestamp = state.block_timestamp + 60;
    double own_ms = 0;
    for (auto _ : bench) {
        std::thread own([&] {
            const auto start = std::chrono::steady_clock::now();
            auto block = child_template(state, timestamp, NODE_KEY, {}, {}, std::nullopt);
            own_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(block);
        });
        auto blocks = child_templates(state, timestamp, NODE_KEY, splits, {}, std::nullopt, cores());
        own.join();
        for (const auto& block : blocks) {
            if (!block) {
                bench.SkipWithError(block.error().to_string().c_str());
                return;
            }
        }
        benchmark::DoNotOptimize(blocks);
    }
    bench.counters["own_template_ms"] = own_ms / static_cast<double>(bench.iterations());
    bench.counters["workers"] = static_cast<double>(cores());
}
BENCHMARK(BM_PoolTemplates100)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_PoolTemplates100_OneByOne_Baseline(benchmark::State& bench) {
    if (!ozra::bench::require_testnet(bench)) return;
    const ConsensusState state = pool_state(static_cast<std::uint32_t>(bench.range(0)));
    const auto splits = pool_splits();
    const std::uint64_t timestamp = state.block_timestamp + 60;
    for (auto _ : bench) {
        for (const auto& split : splits) {
            auto block = child_template(state, timestamp, NODE_KEY, split, {}, std::nullopt);
            if (!block) {
                bench.SkipWithError(block.error().to_string().c_str());
                return;
            }
            benchmark::DoNotOptimize(block);
        }
    }
}
BENCHMARK(BM_PoolTemplates100_OneByOne_Baseline)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OwnTemplateAlone_Baseline(benchmark::State& bench) {
    if (!ozra::bench::require_testnet(bench)) return;
    const ConsensusState state = pool_state(static_cast<std::uint32_t>(bench.range(0)));
    const std::uint64_t timestamp = state.block_timestamp + 60;
    for (auto _ : bench) benchmark::DoNotOptimize(child_template(state, timestamp, NODE_KEY, {}, {}, std::nullopt));
}
BENCHMARK(BM_OwnTemplateAlone_Baseline)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ozra::consensus
