// A restart loading the stored chain: resumed from what the node stored,
// beside today's full replay of every block, on the 1,200-block chain of
// node/bench/data and on the long fixture (thousands of unspent outputs).
// The four runs (two chains, two ways) follow one another in one process on
// the same files, so the figures stand under the same load. Counters, per load:
//   cpu_us_per_block  process CPU time over the chain's blocks;
//   written_bytes     bytes the process wrote (the store's file and journal);
//   peak_over_kept_MiB  resident memory at its peak during the load above what
//                       stays resident with the loaded chain held;
//   index_B_per_block   heap the chain index holds per block outside the
//                       retained states, once the loaded chain let go of the
//                       blocks its store holds (as the node does at start);
//   before_index_B_per_block  the same blocks as the index held them before
//                       it let blocks go: a map of whole blocks beside a map
//                       of cumulative work;
//   window_B_per_block  heap per block inside the retained states (entry and
//                       the block itself, which the index keeps at hand).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "adapters/consensus_store/chain_store.hpp"
#include "bench_network.hpp"
#include "consensus/chain.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ozra::adapters::consensus_store::ConsensusChainStore;
using ozra::adapters::consensus_store::LoadMethod;
using ozra::consensus::Chain;
using ozra::test::TempDir;
using ozra::testing::NO_CLOCK;

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A field of /proc/self/io or /proc/self/status, as a number.
std::uint64_t proc_field(const char* file, const std::string& name) {
    std::ifstream in(file);
    std::string key;
    std::uint64_t value = 0;
    while (in >> key) {
        if (key == name) {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

std::uint64_t heap_bytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct StoredChain {
    TempDir dir;
    fs::path path = dir.path() / "chain.sqlite3";
    std::uint64_t blocks = 0;
};

// The file a node leaves after taking the chain block by block (one save at
// the end: the rows are the same), sealed.
StoredChain& stored(bool long_fixture) {
    auto make = [](std::span<const ozra::consensus::HeartbeatBlock> blocks) {
        auto* s = new StoredChain;
        const ConsensusChainStore store = ConsensusChainStore::open(s->path).value();
        Chain chain = store.new_chain().value();
        for (const auto& block : blocks) (void)chain.submit(block, NO_CLOCK);
        store.save(chain).value();
        s->blocks = chain.tip().height + 1;
        return s;
    };
    if (long_fixture) {
        static StoredChain* chain = make(ozra::testing::long_chain_fixture().blocks);
        return *chain;
    }
    static StoredChain* chain = [&] {
        ozra::testing::chain_fixture();  // selects the testnet
        static const ozra::testing::ChainFixture fixture =
            ozra::testing::load_chain_fixture(std::string(OZRA_BENCH_DATA) + "/testnet_chain_1200.json");
        return make(fixture.main());
    }();
    return *chain;
}

struct IndexBytes {
    double outside = 0;         // per block outside the retained states
    double outside_before = 0;  // the same, held the former way
    double window = 0;          // per block inside the retained states
};

// The heap of a copy of the index's entries (a map like the index's), each
// with a copy of the block when the index holds it; the states apart.
std::pair<std::uint64_t, std::uint64_t> entries_heap(const Chain& chain, bool retained) {
    const std::uint64_t before = heap_bytes();
    std::map<ozra::Hash32, ozra::consensus::IndexedBlock> entries;
    for (const auto& [hash, entry] : chain.block_index()) {
        if (chain.retained_states().contains(hash) != retained) continue;
        ozra::consensus::IndexedBlock& copy = entries.emplace(hash, entry).first->second;
        if (entry.body) copy.body = std::make_shared<const ozra::consensus::HeartbeatBlock>(*entry.body);
    }
    return {heap_bytes() - before, entries.size()};
}

IndexBytes index_bytes_per_block(const Chain& chain) {
    IndexBytes bytes;
    const auto [outside, outside_count] = entries_heap(chain, false);
    const auto [window, window_count] = entries_heap(chain, true);
    bytes.outside = static_cast<double>(outside) / static_cast<double>(outside_count);
    bytes.window = static_cast<double>(window) / static_cast<double>(window_count);
    const std::uint64_t before = heap_bytes();
    {
        std::map<ozra::Hash32, ozra::consensus::HeartbeatBlock> blocks;
        std::map<ozra::Hash32, ozra::BigUint> work;
        for (const auto& [hash, entry] : chain.block_index()) {
            if (chain.retained_states().contains(hash)) continue;
            blocks.emplace(hash, *chain.block(hash));
            work.emplace(hash, entry.work);
        }
        bytes.outside_before = static_cast<double>(heap_bytes() - before) / static_cast<double>(blocks.size());
    }
    return bytes;
}

void BM_ChainLoad(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    const bool long_fixture = state.range(0) == 1;
    const LoadMethod method = state.range(1) == 0 ? LoadMethod::resume : LoadMethod::replay;
    StoredChain& chain = stored(long_fixture);
    const ConsensusChainStore store = ConsensusChainStore::open(chain.path).value();
    double cpu = 0, written = 0, peak_over = 0;
    IndexBytes index_bytes;
    bool resumed = true;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const std::uint64_t wchar = proc_field("/proc/self/io", "wchar:");
        const double start = cpu_seconds();
        std::optional<Chain> loaded = store.load(method).value();
        loaded->release_stored_bodies();
        cpu += cpu_seconds() - start;
        written += static_cast<double>(proc_field("/proc/self/io", "wchar:") - wchar);
        peak_over += static_cast<double>(proc_field("/proc/self/status", "VmHWM:") -
                                         proc_field("/proc/self/status", "VmRSS:")) / 1024.0;
        resumed = resumed && store.last_load_resumed();
        state.PauseTiming();
        index_bytes = index_bytes_per_block(*loaded);
        loaded.reset();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_block"] = cpu / n / static_cast<double>(chain.blocks) * 1e6;
    state.counters["written_bytes"] = written / n;
    state.counters["peak_over_kept_MiB"] = peak_over / n;
    state.counters["index_B_per_block"] = index_bytes.outside;
    state.counters["before_index_B_per_block"] = index_bytes.outside_before;
    state.counters["window_B_per_block"] = index_bytes.window;
    state.counters["blocks"] = static_cast<double>(chain.blocks);
    state.counters["resumed"] = resumed && method == LoadMethod::resume;
    state.SetLabel(std::string(long_fixture ? "long fixture" : "1,200 blocks") +
                   (method == LoadMethod::resume ? ", resumed" : ", full replay"));
}
BENCHMARK(BM_ChainLoad)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"long", "replay"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
