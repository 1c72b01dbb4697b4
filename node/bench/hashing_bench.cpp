// Hashing costs of the consensus core, each beside an OpenSSL baseline
// measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/sha256.hpp"
#include "bench_network.hpp"
#include "consensus/hashing.hpp"
#include "consensus/network.hpp"
#include "consensus/types.hpp"
#include "large_state.hpp"

namespace {

using namespace ozra;
using namespace ozra::consensus;

Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
}

void BM_TaggedHash200(benchmark::State& state) {
    const Bytes data = pattern(200);
    for (auto _ : state) benchmark::DoNotOptimize(tagged_hash(tags::TX, data));
}
BENCHMARK(BM_TaggedHash200);

void BM_Baseline_OpenSslSha256OneShot200(benchmark::State& state) {
    const Bytes data = pattern(200);
    Hash32 out;
    for (auto _ : state) {
        SHA256(data.data(), data.size(), out.data());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Baseline_OpenSslSha256OneShot200);

void BM_Baseline_OpenSslSha256Ctx200(benchmark::State& state) {
    const Bytes data = pattern(200);
    Hash32 out;
    for (auto _ : state) {
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, data.data(), data.size());
        SHA256_Final(out.data(), &ctx);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Baseline_OpenSslSha256Ctx200);

HeartbeatHeader sample_header(std::uint64_t height) {
    HeartbeatHeader h;
    h.network = std::string(chain_params().network_id);
    h.height = height;
    h.parent = Hash32{1};
    h.timestamp = 1'800'000'000;
    h.target = POW_LIMIT;
    h.candidate_hash = Hash32{2};
    if (height >= chain_params().stratum_activation_height) {
        h.block_version = 0x20000000;
        h.extranonce = 7;
        h.reward_split = {RewardShare{Hash32{3}, 2500}, RewardShare{Hash32{4}, 2500}};
    }
    return h;
}

void BM_HeaderHashTagged(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    HeartbeatHeader h = sample_header(chain_params().stratum_activation_height - 1);
    for (auto _ : state) {
        ++h.nonce;
        benchmark::DoNotOptimize(h.hash());
    }
}
BENCHMARK(BM_HeaderHashTagged);

void BM_HeaderHashStratum(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    HeartbeatHeader h = sample_header(chain_params().stratum_activation_height);
    for (auto _ : state) {
        h.nonce = (h.nonce + 1) & 0xffffffff;
        benchmark::DoNotOptimize(h.hash());
    }
}
BENCHMARK(BM_HeaderHashStratum);

// The inner loop of the nonce search: the first 64 header bytes compressed
// once, then per nonce the last 16 bytes and the second hash.
void BM_Sha256d80FromMidstate(benchmark::State& state) {
    const Bytes header = pattern(80);
    Sha256::Words midstate = Sha256::initial_words;
    Sha256::compress(midstate, header.data(), 1);
    std::uint8_t tail[16];
    std::memcpy(tail, header.data() + 64, 16);
    std::uint32_t nonce = 0;
    for (auto _ : state) {
        ++nonce;
        std::memcpy(tail + 12, &nonce, 4);
        benchmark::DoNotOptimize(sha256d_80_from_midstate(midstate, tail));
    }
}
BENCHMARK(BM_Sha256d80FromMidstate);

void BM_Baseline_OpenSslSha256d80(benchmark::State& state) {
    Bytes header = pattern(80);
    Hash32 first, second;
    std::uint32_t nonce = 0;
    for (auto _ : state) {
        ++nonce;
        std::memcpy(header.data() + 76, &nonce, 4);
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, header.data(), header.size());
        SHA256_Final(first.data(), &ctx);
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, first.data(), first.size());
        SHA256_Final(second.data(), &ctx);
        benchmark::DoNotOptimize(second);
    }
}
BENCHMARK(BM_Baseline_OpenSslSha256d80);

// The state root streams every unspent output into one hasher; the baseline
// hashes the same number of bytes already laid out in one buffer. The state
// is rebuilt from its checkpoint blob, as the node loads its tip
// (bench::as_loaded); _Scattered is the same state as its inserts in random
// key order left it, and _AfterChanges the loaded state after as many random
// spends and new outputs as the second argument (2,560: ten live windows of
// blocks with 256 changes).
ConsensusState state_with_utxos(std::size_t count) {
    ConsensusState state;
    for (std::size_t i = 0; i < count; ++i) {
        Hash32 id{};
        for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b));
        state.utxos.insert_or_assign(OutPoint{id, static_cast<std::uint32_t>(i % 3)}, Output{id, i + 1});
    }
    return state;
}

void BM_StateRoot(benchmark::State& state) {
    const ConsensusState s = bench::as_loaded(state_with_utxos(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(s.state_root());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateRoot)->Arg(100'000)->Arg(1'000'000)->Arg(3'000'000)->Unit(benchmark::kMillisecond);

void BM_StateRoot_Scattered(benchmark::State& state) {
    const ConsensusState s = state_with_utxos(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(s.state_root());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateRoot_Scattered)->Arg(100'000)->Arg(1'000'000)->Arg(3'000'000)->Unit(benchmark::kMillisecond);

void BM_StateRoot_AfterChanges(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    ConsensusState s = bench::as_loaded(state_with_utxos(count));
    std::vector<OutPoint> held;
    held.reserve(count);
    for (const auto& [outpoint, output] : s.utxos) held.push_back(outpoint);
    std::mt19937_64 rng(7);
    for (std::int64_t change = 0; change < state.range(1); ++change) {
        // A spend of a random output and a new output under a random id:
        // the size stays, and both land at random places in key order.
        OutPoint& spent = held[rng() % held.size()];
        s.utxos.erase(spent);
        Hash32 id{};
        for (auto& byte : id) byte = static_cast<std::uint8_t>(rng());
        spent = OutPoint{id, 0};
        s.utxos.insert_or_assign(spent, Output{id, 1});
    }
    for (auto _ : state) benchmark::DoNotOptimize(s.state_root());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateRoot_AfterChanges)
    ->Args({1'000'000, 2'560})
    ->Args({1'000'000, 100'000})
    ->Args({3'000'000, 2'560})
    ->Args({3'000'000, 100'000})
    ->Unit(benchmark::kMillisecond);

void BM_Baseline_OpenSslSha256StateBytes(benchmark::State& state) {
    const Bytes data = pattern(static_cast<std::size_t>(state.range(0)) * 76 + 32);
    Hash32 out;
    for (auto _ : state) {
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, data.data(), data.size());
        SHA256_Final(out.data(), &ctx);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_OpenSslSha256StateBytes)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
