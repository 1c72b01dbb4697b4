/*
 * Searches on several threads for a nonce that brings a block header's hash down to its target.
 * mine_nonce_with_workers gives each thread its own header copy and start; mine_nonce_worker then
 * picks by block height between hashing the whole header per nonce and the 80-byte layout, where
 * search_stratum steps the extranonce and search_nonces runs through the 32-bit nonces. The
 * threads share the found flag, the stop flag and the hash counter, and each leaves its result in
 * its own slot, read after the join.
 */
#include "consensus/nonce_search.hpp"

#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/checked_math.hpp"
#include "base/fatal.hpp"
#include "base/sha256.hpp"
#include "consensus/encoding.hpp"
#include "consensus/network.hpp"
#include "consensus/pow.hpp"

namespace ozra::consensus {
namespace {

constexpr std::uint64_t LAST_STRATUM_NONCE = 0xffffffffULL;

void store_le32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The byte-reversed digest, read big-endian, is at most the target.
bool reversed_within(const Hash32& digest, const Hash32& target) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        // Starts at the digest's last byte, the most significant one here, against target[0]; the
        // first difference decides, and full equality counts as a hit.
        const std::uint8_t d = digest[target.size() - 1 - i];
        if (d != target[i]) return d < target[i];
    }
    return true;
}

bool halted(const WorkerContext& ctx) {
    return ctx.found->load(std::memory_order_relaxed) || ctx.stop->load(std::memory_order_relaxed);
}

std::optional<HeartbeatHeader> search_tagged(WorkerContext& ctx) {
    const CanonicalHeaderHasher hash_with_nonce(ctx.header);
    std::uint64_t nonce = ctx.start;
    for (;;) {
        if (halted(ctx)) return std::nullopt;
        count_hash(ctx);
        if (hash_with_nonce(nonce) <= ctx.header.target) {
            ctx.header.nonce = nonce;
            return ctx.header;
        }
        // With 4 workers, worker 1 tries 1, 5, 9 and so on; its search ends when the next step
        // would overflow 64 bits.
        if (!add_into(nonce, ctx.step)) return std::nullopt;
    }
}

}  // namespace

std::optional<std::uint32_t> search_nonces(WorkerContext& ctx, const Sha256::Words& midstate, std::uint8_t* tail,
                                           const Hash32& target) {
    // The scan passes on only the nonces whose leading hash word does not
    // exceed the target's; each is then compared in full. Hashes are counted
    // up to the nonce that was decided last.
    const std::uint32_t leading_limit = read_u32_be(target.data());
    // The 64-bit counter lets the last batch, from 0xfffffc00, end at 2^32, which a 32-bit one
    // could not hold.
    for (std::uint64_t batch = 0; batch <= LAST_STRATUM_NONCE; batch += HASH_COUNTER_BATCH) {
        if (halted(ctx)) return std::nullopt;
        const std::uint64_t batch_end = batch + HASH_COUNTER_BATCH;
        for (std::uint64_t from = batch; from < batch_end;) {
            const std::uint64_t nonce = sha256d_80_scan(midstate, tail, from, batch_end, leading_limit);
            if (nonce == batch_end) {
                count_hashes(ctx, batch_end - from);
                break;
            }
            // Counts the candidate itself too: a scan from 1024 that stops at 1030 adds 7.
            count_hashes(ctx, nonce + 1 - from);
            store_le32(tail + 12, static_cast<std::uint32_t>(nonce));
            if (reversed_within(sha256d_80_from_midstate(midstate, tail), target)) {
                return static_cast<std::uint32_t>(nonce);
            }
            // A candidate whose leading word ties with the target's can still lose on a later
            // byte, so the scan resumes just after it.
            from = nonce + 1;
        }
    }
    return std::nullopt;
}

std::optional<HeartbeatHeader> search_stratum(WorkerContext& ctx) {
    HeartbeatHeader& header = ctx.header;
    const HeartbeatHeader::CoinbaseParts parts = header.coinbase_parts();
    const Hash32 target = header.target;

    std::uint8_t layout[80] = {};
    store_le32(layout, header.block_version);
    if (header.parent) {
        for (std::size_t i = 0; i < 32; ++i) layout[4 + i] = (*header.parent)[31 - i];
    }
    store_le32(layout + 68, static_cast<std::uint32_t>(header.timestamp));
    store_le32(layout + 72, compact_target(target));

    std::uint64_t extranonce = ctx.start;
    for (;;) {
        const Hash32 root = coinbase_merkle_root(parts.first, extranonce, parts.second);
        std::memcpy(layout + 36, root.data(), root.size());
        // The first 64 bytes take in only 28 of the root's 32, and the tail begins with the other
        // 4, so both midstate and tail must be rebuilt for each extranonce.
        Sha256::Words midstate = Sha256::initial_words;
        Sha256::compress(midstate, layout, 1);
        std::uint8_t tail[16];
        std::memcpy(tail, layout + 64, sizeof tail);

        const std::optional<std::uint32_t> nonce = search_nonces(ctx, midstate, tail, target);
        if (nonce) {
            header.extranonce = extranonce;
            header.nonce = *nonce;
            return header;
        }
        // No nonce means either a raised flag or 2^32 misses; only the misses lead on to the next
        // extranonce.
        if (halted(ctx)) return std::nullopt;
        if (!add_into(extranonce, ctx.step)) return std::nullopt;
    }
}

std::optional<HeartbeatHeader> mine_nonce_worker(WorkerContext& ctx) {
    // On mainnet, height 49,699 still takes search_tagged and 49,700 takes search_stratum.
    std::optional<HeartbeatHeader> result = ctx.header.height >= chain_params().stratum_activation_height
                                                ? search_stratum(ctx)
                                                : search_tagged(ctx);
    // Hands over the remainder, below 1024, that did not fill a batch.
    if (ctx.hash_counter != nullptr) ctx.hash_counter->fetch_add(ctx.pending_hashes, std::memory_order_relaxed);
    ctx.pending_hashes = 0;
    if (result) ctx.found->store(true, std::memory_order_relaxed);
    return result;
}

std::optional<HeartbeatHeader> mine_nonce_with_workers(const HeartbeatHeader& header, std::uint64_t workers,
                                                       const std::atomic<bool>& stop,
                                                       std::atomic<std::uint64_t>* hash_counter) {
    auto found = std::make_shared<std::atomic<bool>>(false);
    // Sized once and not resized, since each thread keeps a reference to its slot; declared
    // outside the block below so that it outlives the threads.
    std::vector<std::optional<HeartbeatHeader>> results(workers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::uint64_t k = 0; k < workers; ++k) {
            WorkerContext ctx{header, k, workers, found, &stop, hash_counter, 0};
            try {
                threads.emplace_back([ctx = std::move(ctx), &slot = results[k]]() mutable {
                    // A worker that fails counts as one that found nothing.
                    try {
                        slot = mine_nonce_worker(ctx);
                    } catch (const std::exception&) {
                        slot.reset();
                    }
                });
            } catch (const std::system_error&) {
                // Raising the flag makes the workers already running quit, so the join does not
                // wait for them to finish a whole search.
                found->store(true);
                threads.clear();  // joins the workers already running
                internal_fault("cannot start a nonce-search worker thread");
            }
        }
    }  // every worker has ended here
    for (std::optional<HeartbeatHeader>& result : results) {
        if (result) return std::move(result);
    }
    return std::nullopt;
}

}  // namespace ozra::consensus
