// A projection pass after a rebuild covers the whole chain from genesis. Per
// block it takes the state (retained here, as for recent blocks), runs the
// transition once for the payout and the detail view, and writes three tables
// in one transaction. The read phase runs under the node lock and is measured
// apart, also on a chain that no longer holds the states (a rebuild after a
// long absence), where the block's checked application gives both the state
// and the amounts. The baseline applies each block to its parent's state once,
// the cost of one full block check, so the ratios show what the projection
// costs in units of block applications.

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <optional>

#include <benchmark/benchmark.h>

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "bench_network.hpp"
#include "consensus/chain.hpp"
#include "consensus/retention.hpp"
#include "consensus/transition.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

consensus::Chain build_fixture_chain(std::optional<consensus::ChainLimits> limits) {
    const auto& f = ozra::testing::chain_fixture();
    auto built = consensus::Chain::from_genesis();
    if (!built) std::abort();
    if (limits) built->set_limits(*limits);
    for (const auto& block : f.main()) {
        if (!built->submit(block, std::numeric_limits<std::uint64_t>::max())) std::abort();
    }
    return std::move(built).value();
}

const consensus::Chain& fixture_chain() {
    static const consensus::Chain chain = build_fixture_chain(std::nullopt);
    return chain;
}

// The same chain holding only the states of its top two blocks and genesis.
const consensus::Chain& pruned_fixture_chain() {
    static const consensus::Chain chain = build_fixture_chain(
        consensus::ChainLimits{2, consensus::MIN_CHECKPOINT_SPACING, consensus::MAX_DEFERRED_BYTES});
    return chain;
}

std::filesystem::path bench_dir() {
    return std::filesystem::temp_directory_path() / ("ozra-ui-projection-bench-" + std::to_string(::getpid()));
}

void BM_ProjectFixtureChainFromEmpty(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    const consensus::Chain& chain = fixture_chain();
    std::filesystem::create_directories(bench_dir());
    const ConsensusUiStore store(bench_dir() / "ui.sqlite3");
    {
        auto connection = store.connect();
        if (!connection || !create_schema(*connection)) std::abort();
    }
    const auto blocks = chain.canonical_blocks_after(std::nullopt).size();
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto connection = store.connect();
            if (!connection || !discard_stale_rows(*connection, true) ||
                !connection->execute("DELETE FROM consensus_ui_block_details")) {
                std::abort();
            }
        }
        state.ResumeTiming();
        if (!store.project(chain)) state.SkipWithError("projection failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks));
    state.counters["blocks"] = static_cast<double>(blocks);
    std::error_code ignored;
    std::filesystem::remove_all(bench_dir(), ignored);
}
BENCHMARK(BM_ProjectFixtureChainFromEmpty)->Unit(benchmark::kMillisecond);

void prepare_from_empty(benchmark::State& state, const consensus::Chain& chain) {
    const auto dir = bench_dir() / "prepare";
    std::filesystem::create_directories(dir);
    const ConsensusUiStore store(dir / "ui.sqlite3");
    {
        auto connection = store.connect();
        if (!connection || !create_schema(*connection)) std::abort();
    }
    const auto blocks = chain.canonical_blocks_after(std::nullopt).size();
    for (auto _ : state) {
        auto batch = store.prepare_projection(chain);
        if (!batch || batch->rows.size() != blocks) state.SkipWithError("preparing the projection failed");
        benchmark::DoNotOptimize(batch);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks));
    std::error_code ignored;
    std::filesystem::remove_all(bench_dir(), ignored);
}

void BM_PrepareProjectionFromEmpty(benchmark::State& state) { prepare_from_empty(state, fixture_chain()); }
BENCHMARK(BM_PrepareProjectionFromEmpty)->Unit(benchmark::kMillisecond);

void BM_PrepareProjectionFromEmpty_StatesNotHeld(benchmark::State& state) {
    prepare_from_empty(state, pruned_fixture_chain());
}
BENCHMARK(BM_PrepareProjectionFromEmpty_StatesNotHeld)->Unit(benchmark::kMillisecond);

// A pass once the store holds the whole chain, as the projection task makes
// one at every new tip: its fixed cost, on the store start-up opened, whose
// connection the passes keep (arg 1), beside a store made for each pass, which
// opens its own as every pass once did (arg 0, the baseline). The read phase
// is what the node lock covers.
void tip_pass(benchmark::State& state, bool read_phase_only) {
    if (!ozra::bench::require_testnet(state)) return;
    const consensus::Chain& chain = fixture_chain();
    const auto dir = bench_dir() / "tip";
    std::filesystem::create_directories(dir);
    const auto path = dir / "ui.sqlite3";
    auto opened = open_ui_store(path, chain);
    if (!opened) std::abort();
    const bool kept = state.range(0) == 1;
    for (auto _ : state) {
        const ConsensusUiStore store = kept ? opened->clone() : ConsensusUiStore(path);
        auto batch = store.prepare_projection(chain);
        if (!batch || !batch->rows.empty()) state.SkipWithError("the tip was not found stored");
        if (!read_phase_only && !store.apply_projection(*batch)) state.SkipWithError("the pass failed");
    }
    std::error_code ignored;
    std::filesystem::remove_all(bench_dir(), ignored);
}

void BM_TipPass(benchmark::State& state) { tip_pass(state, false); }
BENCHMARK(BM_TipPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TipPassReadPhase(benchmark::State& state) { tip_pass(state, true); }
BENCHMARK(BM_TipPassReadPhase)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ApplyFixtureBlocks_Baseline(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    const consensus::Chain& chain = fixture_chain();
    const auto blocks = chain.canonical_blocks_after(std::nullopt);
    for (auto _ : state) {
        for (std::size_t i = 1; i < blocks.size(); ++i) {
            auto parent = chain.state(*blocks[i]->header.parent);
            auto child = consensus::apply_block(parent->get(), *blocks[i], std::numeric_limits<std::uint64_t>::max());
            if (!child) state.SkipWithError("apply failed");
            benchmark::DoNotOptimize(child);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks.size() - 1));
}
BENCHMARK(BM_ApplyFixtureBlocks_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
