// Nonce-search speed per worker, beside a plain OpenSSL SHA-256 midstate
// double-hash loop over the same 80 bytes measured in the same run, and its
// scaling over 1, 2, 4 and 8 workers. The target is zero, so no nonce is ever
// found and every worker runs until the time slice raises its stop flag.

#include <openssl/sha.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_network.hpp"
#include "consensus/nonce_search.hpp"
#include "consensus/network.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {
namespace {

HeartbeatHeader bench_header(std::uint64_t height) {
    HeartbeatHeader h;
    h.network = std::string(testnet_params().network_id);
    h.height = height;
    h.parent = Hash32{1, 2, 3};
    h.timestamp = testnet_params().genesis_timestamp + 60 * height;
    h.target = Hash32{};  // nothing meets it
    if (height >= testnet_params().stratum_activation_height) h.block_version = STRATUM_BLOCK_VERSION;
    return h;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `workers` search workers for a fixed slice and reports hashes per
// second of wall time (the scaling) and per CPU second of a worker (the
// per-worker speed, unaffected by other load on the machine).
void run_search(benchmark::State& state, std::uint64_t height) {
    if (!bench::require_testnet(state)) return;
    const auto workers = static_cast<std::uint64_t>(state.range(0));
    const HeartbeatHeader header = bench_header(height);
    std::uint64_t total = 0;
    double seconds = 0;
    std::vector<double> cpu(workers, 0.0);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> counter{0};
        auto found = std::make_shared<std::atomic<bool>>(false);
        const auto start = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> threads;
            for (std::uint64_t k = 0; k < workers; ++k) {
                threads.emplace_back([&, k] {
                    const double begin = thread_cpu_seconds();
                    WorkerContext ctx{header, k, workers, found, &stop, &counter, 0};
                    benchmark::DoNotOptimize(mine_nonce_worker(ctx));
                    cpu[k] += thread_cpu_seconds() - begin;
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += counter.load();
    }
    state.counters["hashes_per_s"] = static_cast<double>(total) / seconds;
    double cpu_seconds = 0;
    for (double c : cpu) cpu_seconds += c;
    state.counters["hashes_per_cpu_s_per_worker"] = static_cast<double>(total) / cpu_seconds;
}

void BM_NonceSearchStratum(benchmark::State& state) {
    run_search(state, testnet_params().stratum_activation_height);
}
BENCHMARK(BM_NonceSearchStratum)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_NonceSearchBelowActivation(benchmark::State& state) { run_search(state, 5); }
BENCHMARK(BM_NonceSearchBelowActivation)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline for the search below the activation height: the header encoded
// and hashed whole for every nonce, as the block check does.
void BM_HeaderHashPerNonce_Baseline(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    HeartbeatHeader header = bench_header(5);
    std::uint64_t hashes = 0;
    for (auto _ : state) {
        header.nonce = hashes++;
        benchmark::DoNotOptimize(header.hash() <= header.target);
    }
    state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeaderHashPerNonce_Baseline);

// Baseline: the same 80 bytes, first 64 compressed once into an OpenSSL
// context, then per nonce a context copy + the 16-byte tail + a second
// SHA-256 through a context.
void BM_OpenSslMidstateDoubleHash_Baseline(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    const HeartbeatHeader header = bench_header(testnet_params().stratum_activation_height);
    const auto layout = header.stratum_header();
    SHA256_CTX mid;
    SHA256_Init(&mid);
    SHA256_Update(&mid, layout.data(), 64);
    std::uint8_t tail[16];
    std::memcpy(tail, layout.data() + 64, 16);
    std::uint32_t nonce = 0;
    std::uint64_t hashes = 0;
    for (auto _ : state) {
        std::memcpy(tail + 12, &nonce, 4);
        ++nonce;
        SHA256_CTX ctx = mid;
        std::uint8_t first[32], second[32];
        SHA256_Update(&ctx, tail, 16);
        SHA256_Final(first, &ctx);
        SHA256_CTX outer;
        SHA256_Init(&outer);
        SHA256_Update(&outer, first, 32);
        SHA256_Final(second, &outer);
        benchmark::DoNotOptimize(second);
        ++hashes;
    }
    state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSslMidstateDoubleHash_Baseline);

}  // namespace
}  // namespace ozra::consensus
