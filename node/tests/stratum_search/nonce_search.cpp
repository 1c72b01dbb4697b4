/*
 * Searches the 32-bit nonce space of a block header in parallel. The calling thread hashes the
 * fixed first 64 bytes once, the workers finish the double SHA-256 from copies of that state, and
 * the first to store a hit under result_lock decides the result, which need not be the lowest
 * matching nonce.
 */
#include "stratum_search/nonce_search.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/sha.h>

namespace ozra::stratum_client {

std::optional<FoundNonce> search_nonce(const std::array<std::uint8_t, 80>& header,
                                       const std::array<std::uint8_t, 32>& target, unsigned threads) {
    SHA256_CTX midstate;
    SHA256_Init(&midstate);
    SHA256_Update(&midstate, header.data(), 64);
    std::atomic<bool> found{false};
    std::mutex result_lock;
    std::optional<FoundNonce> result;
    // Zero would start no worker.
    threads = std::max(threads, 1u);
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            std::uint8_t tail[16];
            std::memcpy(tail, header.data() + 64, 16);
            std::uint8_t first[32], second[32];
            // Worker k takes k, k + threads and so on, so no nonce is tried twice. The 64-bit
            // counter can pass 0xffffffff and end the loop instead of wrapping.
            for (std::uint64_t n = k; n <= 0xffffffffu; n += threads) {
                // Checks the flag about once per 65536 nonces: with 4 threads, worker 1 looks at
                // 1, 65537, 131073.
                if ((n & 0xffff) < threads && found.load(std::memory_order_relaxed)) return;
                // The nonce is header bytes 76 to 79, low byte first.
                tail[12] = static_cast<std::uint8_t>(n);
                tail[13] = static_cast<std::uint8_t>(n >> 8);
                tail[14] = static_cast<std::uint8_t>(n >> 16);
                tail[15] = static_cast<std::uint8_t>(n >> 24);
                SHA256_CTX ctx = midstate;
                SHA256_Update(&ctx, tail, 16);
                SHA256_Final(first, &ctx);
                SHA256_CTX again;
                SHA256_Init(&again);
                SHA256_Update(&again, first, 32);
                SHA256_Final(second, &again);
                std::array<std::uint8_t, 32> hash;
                // Arrays compare from their first byte, so reversing puts the most significant
                // byte first and makes <= a numeric comparison.
                std::reverse_copy(second, second + 32, hash.begin());
                if (hash <= target) {
                    std::lock_guard lock(result_lock);
                    if (!result) result = FoundNonce{static_cast<std::uint32_t>(n), hash};
                    found = true;
                    return;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    return result;
}

}  // namespace ozra::stratum_client
