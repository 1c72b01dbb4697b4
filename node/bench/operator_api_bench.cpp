// Operator handlers: the HTLC status scan over 80,640 synthetic blocks in
// slices of 1,000 with the mutex released between them (its total time and
// its longest hold as counters) beside the same scan in one hold; the
// addresses request (the key cache filled, the used flags on a node) beside
// deriving the 2,001 keys afresh.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/operator_api/htlc_status.hpp"
#include "app/operator_api/wallet_addresses.hpp"
#include "app/runtime/runtime.hpp"
#include "bench_network.hpp"
#include "consensus/hashing.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ozra;
using app::operator_api::HtlcScanRecord;
using app::operator_api::HtlcScanSettings;
using app::operator_api::HtlcStatus;
using consensus::HeartbeatBlock;
using consensus::OutPoint;

// 80,641 blocks (heights 0 .. 80,640); every tenth carries a Ledger block of
// 20 transactions of two inputs each, none spending the asked-for output, so
// the scan walks the whole window.
struct SyntheticChain {
    std::vector<HeartbeatBlock> blocks;
    Hash32 tip{};
};

struct SyntheticAccess {
    static Hash32 tip_hash(const SyntheticChain& chain) { return chain.tip; }
    static std::uint64_t tip_height(const SyntheticChain& chain) { return chain.blocks.size() - 1; }
    static const HeartbeatBlock* block_at(const SyntheticChain& chain, std::uint64_t height) {
        return &chain.blocks[height];
    }
    static std::optional<HtlcStatus> outside_blocks(const SyntheticChain&, const OutPoint&) { return std::nullopt; }
};

std::unique_ptr<app::runtime::Mutex<SyntheticChain>> synthetic_chain() {
    auto chain = std::make_unique<app::runtime::Mutex<SyntheticChain>>();
    app::runtime::Runtime rt(1);
    rt.block_on([](app::runtime::Mutex<SyntheticChain>& mutex) -> boost::asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        guard->blocks.resize(app::operator_api::HTLC_SCAN_WINDOW + 1);
        for (std::size_t h = 0; h < guard->blocks.size(); ++h) {
            HeartbeatBlock& block = guard->blocks[h];
            block.header.height = h;
            if (h % 10 != 0) continue;
            consensus::Sidecar sidecar;
            for (std::uint32_t t = 0; t < 20; ++t) {
                consensus::Transaction tx;
                for (std::uint32_t i = 0; i < 2; ++i) {
                    Hash32 id{};
                    id[0] = static_cast<std::uint8_t>(h);
                    id[1] = static_cast<std::uint8_t>(h >> 8);
                    id[2] = static_cast<std::uint8_t>(h >> 16);
                    id[3] = static_cast<std::uint8_t>(t);
                    consensus::Input input;
                    input.previous_output = OutPoint{id, i};
                    tx.inputs.push_back(std::move(input));
                }
                sidecar.transactions.push_back(std::move(tx));
            }
            block.sidecar = std::move(sidecar);
        }
        guard->tip[0] = 1;
    }(*chain));
    return chain;
}

void scan(benchmark::State& state, HtlcScanSettings settings) {
    static const auto chain = synthetic_chain();
    app::runtime::Runtime rt(1);
    Hash32 missing{};
    missing.fill(0xee);
    // Each scan's longest hold; on a busy machine a few are stretched by the
    // scheduler, so the median shows the typical one beside the largest.
    std::vector<std::chrono::nanoseconds> longest;
    std::vector<std::chrono::nanoseconds> longest_cpu;
    std::uint64_t holds = 0;
    for (auto _ : state) {
        HtlcScanRecord record;
        const HtlcStatus status = rt.block_on(app::operator_api::scan_htlc_status(
            *chain, SyntheticAccess{}, OutPoint{missing, 0}, 0, settings, &record));
        if (!std::holds_alternative<app::operator_api::HtlcNotFound>(status)) state.SkipWithError("found a spend");
        longest.push_back(record.longest_hold);
        longest_cpu.push_back(record.longest_hold_cpu);
        holds = record.holds;
    }
    if (longest.empty()) return;
    std::sort(longest.begin(), longest.end());
    state.counters["longest_hold_median_us"] = static_cast<double>(longest[longest.size() / 2].count()) / 1000.0;
    state.counters["longest_hold_max_us"] = static_cast<double>(longest.back().count()) / 1000.0;
    std::sort(longest_cpu.begin(), longest_cpu.end());
    state.counters["longest_hold_cpu_median_us"] =
        static_cast<double>(longest_cpu[longest_cpu.size() / 2].count()) / 1000.0;
    state.counters["holds"] = static_cast<double>(holds);
}

void BM_HtlcScanInSlices(benchmark::State& state) { scan(state, HtlcScanSettings{}); }
BENCHMARK(BM_HtlcScanInSlices)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the whole window in one hold.
void BM_HtlcScanOneHold(benchmark::State& state) {
    HtlcScanSettings one_hold;
    one_hold.restarts_before_one_hold = 0;
    scan(state, one_hold);
}
BENCHMARK(BM_HtlcScanOneHold)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<const app::wallet_commands::Wallet> shared_bench_wallet() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return std::make_shared<const app::wallet_commands::Wallet>(
        app::wallet_commands::SigningKey(app::wallet_commands::Seed(seed.data())));
}

void BM_WalletAddressesRequest(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    test::TempDir dir;
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir.path() / "chain.sqlite3");
    if (!store) return state.SkipWithError(store.error().chain().c_str());
    auto node = app::consensus_node::Node::open(std::move(*store));
    if (!node) return state.SkipWithError(node.error().chain().c_str());
    auto shared = std::make_shared<app::node_tasks::NodeMutex>(std::move(*node));
    app::runtime::Runtime rt(1);
    const auto wallet = shared_bench_wallet();
    (void)wallet->cached_addresses();  // the cache as an unlocked wallet keeps it
    for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(app::operator_api::wallet_addresses(shared, wallet)));
}
BENCHMARK(BM_WalletAddressesRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the 2,001 keys derived afresh, as a request without the cache would.
void BM_DeriveAddressKeysAfresh(benchmark::State& state) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    for (auto _ : state) {
        const app::wallet_commands::Wallet wallet{app::wallet_commands::SigningKey(app::wallet_commands::Seed(seed.data()))};
        std::vector<Hash32> addresses;
        addresses.reserve(2001);
        addresses.push_back(app::wallet_commands::key_address(wallet.root_key()));
        for (std::uint8_t branch : {0, 1})
            for (std::uint32_t i = 0; i < 1000; ++i)
                addresses.push_back(app::wallet_commands::key_address(wallet.child_key(branch, i)));
        benchmark::DoNotOptimize(addresses.data());
    }
}
BENCHMARK(BM_DeriveAddressKeysAfresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
