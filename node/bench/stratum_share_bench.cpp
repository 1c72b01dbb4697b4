// Judging a Stratum share (the job's coinbase midstate, the Merkle root, the
// 80-byte header's double hash and its difficulty) per second on one core,
// beside a bare OpenSSL double SHA-256 of an 80-byte header measured in the
// same run; and the same share with a sidecar of about 500 KB in the job,
// which a share must not copy.

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>

#include "app/pool_policy/pool_policy.hpp"
#include "app/stratum_pool/job.hpp"
#include "bench_network.hpp"
#include "consensus/network.hpp"
#include "consensus/nonce_search.hpp"
#include "consensus/types.hpp"

namespace ozra::app::stratum_pool {
namespace {

Job bench_job(std::size_t sidecar_outputs) {
    const auto& params = consensus::testnet_params();
    consensus::HeartbeatBlock block;
    block.header.network = std::string(params.network_id);
    block.header.height = params.stratum_activation_height;
    block.header.parent = Hash32{1, 2, 3};
    block.header.timestamp = params.genesis_timestamp + 60 * block.header.height;
    block.header.block_version = consensus::STRATUM_BLOCK_VERSION;
    block.header.target = Hash32{};  // no share is a block
    if (sidecar_outputs > 0) {
        consensus::Sidecar sidecar;
        consensus::Transaction tx;
        tx.outputs.resize(sidecar_outputs, consensus::Output{Hash32{7}, 1});
        sidecar.transactions.push_back(std::move(tx));
        block.sidecar = std::move(sidecar);
    }
    return Job::from_template(std::move(block));
}

void run_shares(benchmark::State& state, std::size_t sidecar_outputs) {
    if (!bench::require_testnet(state)) return;
    const Job job = bench_job(sidecar_outputs);
    if (job.block.sidecar) state.counters["sidecar_bytes"] = static_cast<double>(job.block.sidecar->canonical_size());
    std::uint32_t nonce = 0;
    std::uint64_t low = 0;
    for (auto _ : state) {
        const Hash32 hash = job.share_hash(0x0102030400000000ull | nonce, job.block.header.block_version, nonce);
        low += pool_policy::difficulty_of(hash) < 1024.0 * pool_policy::SHARE_TOLERANCE;
        ++nonce;
    }
    benchmark::DoNotOptimize(low);
    state.counters["shares_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StratumShare(benchmark::State& state) { run_shares(state, 0); }
void BM_StratumShareLargeSidecar(benchmark::State& state) { run_shares(state, 12'500); }

// The baseline: an 80-byte header hashed twice, nothing else.
void BM_StratumShareBaselineDoubleSha256(benchmark::State& state) {
    std::array<std::uint8_t, 80> header{};
    std::uint8_t first[32];
    std::uint8_t second[32];
    std::uint32_t nonce = 0;
    for (auto _ : state) {
        std::memcpy(header.data() + 76, &nonce, 4);
        // The low-level calls, as the one-shot call adds a digest lookup per hash.
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, header.data(), header.size());
        SHA256_Final(first, &ctx);
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, first, sizeof first);
        SHA256_Final(second, &ctx);
        benchmark::DoNotOptimize(second);
        ++nonce;
    }
    state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StratumShareBaselineDoubleSha256);
BENCHMARK(BM_StratumShare);
BENCHMARK(BM_StratumShareLargeSidecar);

}  // namespace
}  // namespace ozra::app::stratum_pool
