// Deferred pool memory: the heap bytes that blocks waiting in the pool hold,
// per byte the pool counts against its bound, beside the same blocks held as
// decoded records. The blocks are the large kind a peer would send to fill
// the pool: a sidecar of 7,270 signature-less plain-key inputs (523,920
// counted bytes each). Heap is read from the allocator (mallinfo2) before and
// after the pool is filled; the benchmark runs on the main thread, whose
// allocations all come from the main arena or from mmap.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <map>
#include <utility>

#include "consensus/retention.hpp"
#include "consensus/types.hpp"

namespace {

using namespace ozra;
using namespace ozra::consensus;

// Blocks in one filled pool: 128 large blocks count 64 MiB, a quarter of the bound.
constexpr int kBlocks = 128;

std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

HeartbeatBlock large_block(std::size_t inputs) {
    HeartbeatBlock block;
    block.header.network = "ozra-testnet";
    block.header.height = 100;
    block.header.parent = Hash32{};
    Transaction tx;
    tx.version = 3;
    tx.inputs.resize(inputs);
    for (std::size_t i = 0; i < inputs; ++i) {
        tx.inputs[i].previous_output.output_index = static_cast<std::uint32_t>(i);
        tx.inputs[i].condition.value = KeyRef{0, Hash32{}};
        tx.inputs[i].witness.value = Witness::Key{};
    }
    tx.outputs = {Output{Hash32{}, 1}};
    Sidecar sidecar;
    sidecar.header.signature = Bytes(64, 1);
    sidecar.transactions.push_back(std::move(tx));
    block.sidecar = std::move(sidecar);
    return block;
}

Hash32 key_of(int i) {
    Hash32 key{};
    key[0] = static_cast<std::uint8_t>(i);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    return key;
}

// The decoded form blocks were held in before: the record itself.
struct DecodedDeferredBlock {
    HeartbeatBlock block;
    BigUint work;
};

template <class Hold>
void fill_pool(benchmark::State& state, Hold hold) {
    const HeartbeatBlock block = large_block(static_cast<std::size_t>(state.range(0)));
    const std::uint64_t counted_per_block = deferred_size(block);
    double heap_per_counted = 0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        auto pool = hold(block);
        const std::size_t heap = heap_in_use() - before;
        heap_per_counted = static_cast<double>(heap) / static_cast<double>(counted_per_block * kBlocks);
        benchmark::DoNotOptimize(pool);
    }
    state.counters["counted_bytes"] = static_cast<double>(counted_per_block * kBlocks);
    state.counters["heap_per_counted_byte"] = heap_per_counted;
}

void BM_DeferredPoolPacked(benchmark::State& state) {
    fill_pool(state, [](const HeartbeatBlock& block) {
        std::map<Hash32, DeferredBlock> pool;
        for (int i = 0; i < kBlocks; ++i) pool.emplace(key_of(i), DeferredBlock::hold(block, BigUint(1)));
        return pool;
    });
}

// Baseline: the same blocks held as decoded records.
void BM_DeferredPoolDecodedBaseline(benchmark::State& state) {
    fill_pool(state, [](const HeartbeatBlock& block) {
        std::map<Hash32, DecodedDeferredBlock> pool;
        for (int i = 0; i < kBlocks; ++i) pool.emplace(key_of(i), DecodedDeferredBlock{block, BigUint(1)});
        return pool;
    });
}

// 7,270 inputs: the large block; 0: a sidecar without transactions, where the
// fixed cost of an entry weighs most.
BENCHMARK(BM_DeferredPoolPacked)->Arg(7270)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeferredPoolDecodedBaseline)->Arg(7270)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
