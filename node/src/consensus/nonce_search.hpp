#pragma once
// The multi-threaded nonce search over a finished block template header.
// Worker k of N takes the residue class k mod N of nonces (below the Stratum
// activation height, each nonce hashed as a whole header) or of extranonces
// (from activation, each with all 2^32 nonces of the 80-byte header, hashed
// from a SHA-256 midstate). A shared found flag ends every worker once one has
// found a header; the caller's stop flag ends them too.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/sha256.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

// The version word of the 80-byte header that templates set from the Stratum
// activation height.
inline constexpr std::uint32_t STRATUM_BLOCK_VERSION = 0x20000000;
// Workers add to the shared counter once per this many hashes.
inline constexpr std::uint64_t HASH_COUNTER_BATCH = 1024;

// What one worker thread works with.
struct WorkerContext {
    HeartbeatHeader header;  // private copy of the template header
    std::uint64_t start = 0;
    std::uint64_t step = 1;
    std::shared_ptr<std::atomic<bool>> found;
    const std::atomic<bool>* stop = nullptr;
    std::atomic<std::uint64_t>* hash_counter = nullptr;
    std::uint64_t pending_hashes = 0;  // not yet added to hash_counter
};

// Counts one hash, handing the counter a batch of 1024 at a time.
inline void count_hash(WorkerContext& ctx) {
    if (++ctx.pending_hashes == HASH_COUNTER_BATCH) {
        if (ctx.hash_counter != nullptr) ctx.hash_counter->fetch_add(HASH_COUNTER_BATCH, std::memory_order_relaxed);
        ctx.pending_hashes = 0;
    }
}

// Counts `n` hashes at once, with the same batches as n calls of count_hash.
inline void count_hashes(WorkerContext& ctx, std::uint64_t n) {
    ctx.pending_hashes += n;
    while (ctx.pending_hashes >= HASH_COUNTER_BATCH) {
        if (ctx.hash_counter != nullptr) ctx.hash_counter->fetch_add(HASH_COUNTER_BATCH, std::memory_order_relaxed);
        ctx.pending_hashes -= HASH_COUNTER_BATCH;
    }
}

// Tries every 32-bit nonce of one 80-byte header: `midstate` holds its first
// 64 bytes compressed, `tail` its last 16 (the nonce, the last 4, is
// overwritten). Returns the first nonce whose byte-reversed double SHA-256,
// read big-endian, is at most the target; nothing when the found or stop flag
// is raised (checked every 1024 nonces) or every nonce missed. Counts every
// nonce up to the one that decided the result.
std::optional<std::uint32_t> search_nonces(WorkerContext& ctx, const Sha256::Words& midstate, std::uint8_t* tail,
                                           const Hash32& target);

// Scans extranonces start, start + step, ... with all 32-bit nonces each,
// from a SHA-256 midstate of the first 64 header bytes. The header needs its
// block_version, timestamp, target and parent set. Returns the header with
// the winning extranonce and nonce, or nothing.
std::optional<HeartbeatHeader> search_stratum(WorkerContext& ctx);

// One worker of the nonce search: tries its residue class until found, stop
// or exhaustion; raises the found flag on success and flushes its count.
std::optional<HeartbeatHeader> mine_nonce_worker(WorkerContext& ctx);

// Runs `workers` (at least one) scoped worker threads over the header, worker
// k with start k and step `workers`, and joins them all. The header of the
// lowest-numbered worker that found one, or nothing (stopped or exhausted).
std::optional<HeartbeatHeader> mine_nonce_with_workers(const HeartbeatHeader& header, std::uint64_t workers,
                                                       const std::atomic<bool>& stop,
                                                       std::atomic<std::uint64_t>* hash_counter);

}  // namespace ozra::consensus
