// A received batch of 8 blocks during sync, on states of 1,000,000 and
// 3,000,000 unspent outputs: the transitions one after another, then the
// post-state roots of the 8 states checked on every core at once, as a range
// import checks them ahead (check_block_run), beside the same work with the
// roots walked one after another on one thread. Both in the same run; the
// CPU time is the whole process's. The header checks and the proof of work,
// which synthetic blocks cannot pass and which cost nothing beside the
// walks, are left out.

#include <algorithm>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_network.hpp"
#include "large_state.hpp"
#include "base/checked_math.hpp"
#include "consensus/block_template.hpp"
#include "consensus/lottery.hpp"
#include "consensus/transition.hpp"

namespace ozra::consensus {
namespace {

constexpr std::size_t BATCH = 8;

struct Batch {
    ConsensusState parent;
    std::vector<HeartbeatBlock> blocks;
};

// The state a block leaves as apply_block records it: the transition's
// state under the block's hash, in the recent heartbeats.
ConsensusState after(TransitionResult result, const HeartbeatBlock& block) {
    ConsensusState next = std::move(result.state);
    next.block_hash = block.header.hash();
    next.recent_heartbeats.push_back(Heartbeat{next.block_hash, next.ledger_anchor, block.header.height});
    std::erase_if(next.recent_heartbeats, [&](const Heartbeat& entry) {
        return saturating_add(entry.height, LOTTERY_WINDOW) < block.header.height;
    });
    return next;
}

// The large state with a tracked ticket releasing its budget, so that every
// block pays a Heartbeat payout (one new output each), and 8 blocks on it.
std::optional<Batch> batch_on(std::uint32_t outputs, benchmark::State& bench) {
    Batch batch{ozra::bench::large_state(outputs), {}};
    const Hash32 id{0x71};
    batch.parent.tracked_tickets.insert_or_assign(id, TrackedTicket{id, Hash32{0x72}, Hash32{0x73}, 0, 50'000'000, 1000});
    batch.parent.minted = batch.parent.monetary_total().value();
    ConsensusState state = batch.parent;
    for (std::size_t i = 0; i < BATCH; ++i) {
        auto block = child_template(state, state.block_timestamp + 60, Hash32{9}, {}, {}, std::nullopt);
        if (!block) {
            bench.SkipWithError(block.error().to_string().c_str());
            return std::nullopt;
        }
        state = after(std::move(transition(state, *block)).value(), *block);
        batch.blocks.push_back(std::move(*block));
    }
    return batch;
}

void accept_batch(benchmark::State& bench, std::size_t workers) {
    if (!ozra::bench::require_testnet(bench)) return;
    const std::optional<Batch> batch = batch_on(static_cast<std::uint32_t>(bench.range(0)), bench);
    if (!batch) return;
    for (auto _ : bench) {
        std::vector<ConsensusState> states;
        states.reserve(BATCH);
        for (const HeartbeatBlock& block : batch->blocks) {
            const ConsensusState& parent = states.empty() ? batch->parent : states.back();
            states.push_back(after(std::move(transition(parent, block)).value(), block));
        }
        std::vector<const ConsensusState*> pointers;
        for (const ConsensusState& state : states) pointers.push_back(&state);
        const std::vector<Hash32> roots = state_roots(pointers, workers);
        for (std::size_t i = 0; i < BATCH; ++i) {
            if (roots[i] != batch->blocks[i].header.post_state_root) {
                bench.SkipWithError("a synthetic block's post-state root does not match");
                return;
            }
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
