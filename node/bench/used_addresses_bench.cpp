// The node's index of used addresses at the size of a chain that named
// 100,000 to 3,000,000 addresses in fan-out blocks of 13,098 outputs each,
// beside the hash map the node held them in before (same run):
//   B_per_address   heap held per address once built
//   note_ns_per_address  CPU to note the blocks' addresses, per address
//   load_ns_per_address  CPU to build it from stored entries (a restart)
//   lookup_ns       one lookup of an address that is there

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/consensus_node/caches.hpp"
#include "base/first_use_index.hpp"
#include "base/sha256.hpp"
#include "numbered_hash.hpp"

namespace {

using ozra::FirstUse;
using ozra::FirstUseIndex;
using ozra::Hash32;
using ozra::bench::numbered;

constexpr std::uint64_t BLOCK_ADDRESSES = 13'098;

std::uint64_t used_heap() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

double process_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Addresses as owners are, hashes of keys: here of a counter.
Hash32 scrambled_address(std::uint64_t n) { return ozra::Sha256::digest(numbered(0xAD, n)); }

struct AddressFigures {
    double bytes = 0, note = 0, load = 0, lookup = 0;
};

void report_figures(benchmark::State& state, const AddressFigures& f, double iterations, double addresses) {
    state.counters["B_per_address"] = f.bytes / iterations / addresses;
    state.counters["note_ns_per_address"] = f.note / iterations / addresses * 1e9;
    if (f.load > 0) state.counters["load_ns_per_address"] = f.load / iterations / addresses * 1e9;
    state.counters["lookup_ns"] = f.lookup / iterations * 1e9;
}

// The addresses, made before the clock starts.
std::vector<Hash32> addresses_up_to(std::uint64_t n) {
    std::vector<Hash32> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(scrambled_address(i));
    return out;
}

void BM_UsedAddresses(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const std::vector<Hash32> addresses = addresses_up_to(n);
    AddressFigures f;
    for (auto _ : state) {
        const std::uint64_t heap = used_heap();
        double start = process_cpu_s();
        FirstUseIndex index;
        std::vector<Hash32> block;
        for (std::uint64_t i = 0, height = 1; i < n; ++height) {
            block.clear();
            for (std::uint64_t j = 0; j < BLOCK_ADDRESSES && i < n; ++j) block.push_back(addresses[i++]);
            index.note(height, block);
        }
        f.note += process_cpu_s() - start;
        block = {};
        f.bytes += static_cast<double>(used_heap() - heap);

        std::vector<FirstUse> entries;
        entries.reserve(n);
        index.for_each_between(0, UINT64_MAX, [&](const FirstUse& e) { entries.push_back(e); });
        std::vector<FirstUse> shuffled;
        // Stored runs come back run by run: the larger older ones first.
        shuffled.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) shuffled.push_back(entries[(i * 7919) % n]);
        entries = {};
        start = process_cpu_s();
        auto loaded = FirstUseIndex::from_entries(std::move(shuffled));
        f.load += process_cpu_s() - start;

        constexpr int LOOKUPS = 100'000;
        start = process_cpu_s();
        int found = 0;
        for (int k = 0; k < LOOKUPS; ++k) found += loaded->contains(addresses[(k * 104'729ull) % n]) ? 1 : 0;
        f.lookup += (process_cpu_s() - start) / LOOKUPS;
        benchmark::DoNotOptimize(found);
    }
    report_figures(state, f, static_cast<double>(state.iterations()), static_cast<double>(n));
}

// The former index: a hash map from address to height, and the same first
// uses in height order.
void BM_Baseline_UsedAddressesHashMap(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const std::vector<Hash32> addresses = addresses_up_to(n);
    AddressFigures f;
    for (auto _ : state) {
        const std::uint64_t heap = used_heap();
        const double start = process_cpu_s();
        std::unordered_map<Hash32, std::uint64_t, ozra::app::consensus_node::Hash32Hasher> first_use;
        std::vector<std::pair<std::uint64_t, Hash32>> by_height;
        for (std::uint64_t i = 0, height = 1; i < n; ++height) {
            for (std::uint64_t j = 0; j < BLOCK_ADDRESSES && i < n; ++j) {
                const Hash32 a = addresses[i++];
                if (first_use.try_emplace(a, height).second) by_height.emplace_back(height, a);
            }
        }
        f.note += process_cpu_s() - start;
        f.bytes += static_cast<double>(used_heap() - heap);
        constexpr int LOOKUPS = 100'000;
        const double looked = process_cpu_s();
        int found = 0;
        for (int k = 0; k < LOOKUPS; ++k) found += first_use.contains(addresses[(k * 104'729ull) % n]) ? 1 : 0;
        f.lookup += (process_cpu_s() - looked) / LOOKUPS;
        benchmark::DoNotOptimize(found);
    }
    report_figures(state, f, static_cast<double>(state.iterations()), static_cast<double>(n));
}

}  // namespace

BENCHMARK(BM_UsedAddresses)->Arg(100'000)->Arg(1'000'000)->Arg(3'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_UsedAddressesHashMap)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
