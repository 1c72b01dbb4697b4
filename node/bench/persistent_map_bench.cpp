// A state derived from its parent copies the UTXO map and changes a few
// entries. With structure sharing that costs O(log n) new nodes; the baseline
// is the deep copy of an ordinary ordered map of the same size.

#include <map>

#include <benchmark/benchmark.h>

#include "consensus/types.hpp"

namespace ozra::consensus {
namespace {

// Compares the persistent UTXO map with `std::map` on copy-and-insert and on lookup. Both maps are
// filled once with the same keys and values and serve as unchanged bases, so each insertion works
// on a child copy that is dropped at the end of its iteration.
constexpr std::uint32_t utxo_count = 300'000;

OutPoint outpoint(std::uint32_t i) {
    OutPoint op;
    // The factor is odd, so the product modulo 2^32 differs for each `i`, while neighbouring
    // numbers land far apart in key order. For 1 the first bytes are b1, 79, 37, 9e.
    for (int b = 0; b < 4; ++b) op.transaction_id[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b));
    op.output_index = i;
    return op;
}

const UtxoMap& persistent_utxos() {
    static const UtxoMap map = [] {
        UtxoMap m;
        for (std::uint32_t i = 0; i < utxo_count; ++i) m.insert_or_assign(outpoint(i), Output{{}, i + 1});
        return m;
    }();
    return map;
}

const std::map<OutPoint, Output>& std_utxos() {
    static const std::map<OutPoint, Output> map = [] {
        std::map<OutPoint, Output> m;
        for (std::uint32_t i = 0; i < utxo_count; ++i) m.emplace(outpoint(i), Output{{}, i + 1});
        return m;
    }();
    return map;
}

void BM_PersistentMapCopyAndInsert(benchmark::State& state) {
    const UtxoMap& base = persistent_utxos();
    // Starts past the last stored index, so each insertion adds a new key rather than replacing
    // one.
    std::uint32_t next = utxo_count;
    for (auto _ : state) {
        UtxoMap child = base;
        child.insert_or_assign(outpoint(next++), Output{{}, 1});
        benchmark::DoNotOptimize(child);
    }
}
BENCHMARK(BM_PersistentMapCopyAndInsert);

void BM_StdMapCopyAndInsert_Baseline(benchmark::State& state) {
    const auto& base = std_utxos();
    std::uint32_t next = utxo_count;
    for (auto _ : state) {
        std::map<OutPoint, Output> child = base;
        child.insert_or_assign(outpoint(next++), Output{{}, 1});
        benchmark::DoNotOptimize(child);
    }
}
BENCHMARK(BM_StdMapCopyAndInsert_Baseline)->Unit(benchmark::kMillisecond);

void BM_PersistentMapFind(benchmark::State& state) {
    const UtxoMap& base = persistent_utxos();
    std::uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(base.find(outpoint(i)));
        // 7919 shares no factor with 300,000, so the walk reaches each index before repeating, and
        // every lookup finds its key. After 293,003 comes 300,922, which wraps to 922.
        i = (i + 7919) % utxo_count;
    }
}
BENCHMARK(BM_PersistentMapFind);

void BM_StdMapFind_Baseline(benchmark::State& state) {
    const auto& base = std_utxos();
    std::uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(base.find(outpoint(i)));
        i = (i + 7919) % utxo_count;
    }
}
BENCHMARK(BM_StdMapFind_Baseline);

}  // namespace
}  // namespace ozra::consensus
