#pragma once
// The rules that bound the chain index's memory: which heights keep a
// checkpoint state, and how a deferred block is counted against the pool.

#include <cstdint>

#include "base/biguint.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

inline constexpr std::uint64_t LIVE_WINDOW = 256;
inline constexpr std::uint64_t MIN_CHECKPOINT_SPACING = 256;
inline constexpr std::uint64_t MAX_DEFERRED_BYTES = 268'435'456;  // 256 MiB
inline constexpr std::size_t MAX_REJECTED_HASHES = 1024;

// True when `height` keeps a checkpoint for the reference (tip) height `tip`:
// spacing doubles with each doubling of the distance below the tip, never
// below `min_spacing`; height 0 always qualifies.
bool is_checkpoint_height(std::uint64_t tip, std::uint64_t height,
                          std::uint64_t min_spacing = MIN_CHECKPOINT_SPACING);

// A block waiting in the deferred pool with its cumulative work. The header
// stays decoded, since the chain looks parents and targets up through it;
// the tickets and the sidecar are packed (block_body_pack.hpp), so that the
// pool's memory stays close to the size it counts.
struct DeferredBlock {
    HeartbeatHeader header;
    Bytes packed_body;
    BigUint work;
    std::uint64_t counted_size = 0;  // deferred_size of the block

    static DeferredBlock hold(HeartbeatBlock block, BigUint work);
    // The block as it was handed to hold.
    HeartbeatBlock take() &&;
};

// The block's canonical size plus its sidecar's, when it carries one.
std::uint64_t deferred_size(const HeartbeatBlock& block);

}  // namespace ozra::consensus
