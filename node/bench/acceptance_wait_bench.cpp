// A block accepted at the tip holds the node mutex for its transition and the
// state root of the result, on the blocking pool. A status read that arrives
// as the hold begins waits for all of it: that wait is the time measured, on
// states of 100,000 to 3,000,000 unspent outputs. Beside it, the same wait
// behind a hold of one state-root walk alone, the least an acceptance can
// hold (the root must be checked), measured in the same run.

#include <chrono>
#include <functional>
#include <limits>

#include <benchmark/benchmark.h>

#include "app/runtime/blocking.hpp"
#include "app/runtime/mutex.hpp"
#include "app/runtime/runtime.hpp"
#include "bench_network.hpp"
#include "large_state.hpp"
#include "consensus/block_template.hpp"
#include "consensus/transition.hpp"

namespace ozra::consensus {
namespace {

namespace asio = boost::asio;
namespace runtime = ozra::app::runtime;
using Clock = std::chrono::steady_clock;

struct Tip {
    ConsensusState state;
    HeartbeatBlock block;
};
using Shared = runtime::Mutex<Tip>;
using Hold = std::function<void(const Tip&)>;

// A large state and the next block on it.
std::optional<Tip> large_tip(std::uint32_t extra, benchmark::State& bench) {
    ConsensusState state = ozra::bench::large_state(extra);
    auto block = child_template(state, state.block_timestamp + 60, Hash32{9}, {}, {}, std::nullopt);
    if (!block) {
        bench.SkipWithError(block.error().to_string().c_str());
        return std::nullopt;
    }
    return Tip{std::move(state), std::move(*block)};
}

// Takes the mutex, hands the hold to the blocking pool, and then reads the
// status as another task would: the seconds that read waited.
asio::awaitable<double> status_wait(Shared& shared, Hold hold) {
    auto guard = co_await shared.lock();
    auto job = [held = std::move(guard), hold = std::move(hold)]() mutable { hold(*held); };
    runtime::StartedJob<void> started = co_await runtime::start_blocking(std::move(job));
    const auto asked = Clock::now();
    {
        auto reader = co_await shared.lock();
        benchmark::DoNotOptimize(reader->state.height + reader->state.utxos.size());
    }
    const auto waited = std::chrono::duration<double>(Clock::now() - asked).count();
    co_await started.result();
    co_return waited;
}

void measure_status_wait(benchmark::State& bench, const Hold& hold) {
    if (!ozra::bench::require_testnet(bench)) return;
    std::optional<Tip> tip = large_tip(static_cast<std::uint32_t>(bench.range(0)), bench);
    if (!tip) return;
    runtime::Runtime rt(2);
    Shared shared(std::move(*tip));
    for (auto _ : bench) bench.SetIterationTime(rt.block_on(status_wait(shared, hold)));
}

void BM_StatusWaitDuringAcceptance(benchmark::State& bench) {
    measure_status_wait(bench, [](const Tip& tip) {
        auto child = transition(tip.state, tip.block);
        benchmark::DoNotOptimize(child->state.state_root() == tip.block.header.post_state_root);
    });
}
BENCHMARK(BM_StatusWaitDuringAcceptance)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StatusWaitBehindOneWalk_Baseline(benchmark::State& bench) {
    measure_status_wait(bench, [](const Tip& tip) { benchmark::DoNotOptimize(tip.state.state_root()); });
}
BENCHMARK(BM_StatusWaitBehindOneWalk_Baseline)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ozra::consensus
