/*
 * Thins out checkpoints with distance below the tip, and packs deferred blocks while remembering
 * their unpacked canonical size.
 */
#include "consensus/retention.hpp"

#include <algorithm>
#include <bit>

#include "consensus/block_body_pack.hpp"

namespace ozra::consensus {

bool is_checkpoint_height(std::uint64_t tip, std::uint64_t height, std::uint64_t min_spacing) {
    std::uint64_t spacing = std::max<std::uint64_t>(min_spacing, 1);
    // With tip 10000, height 8192 is 1808 below, so the spacing is 1024 and it qualifies; 8448
    // also gets 1024 but leaves remainder 256.
    if (height < tip) spacing = std::max(spacing, std::bit_floor(tip - height));
    return height % spacing == 0;
}

std::uint64_t deferred_size(const HeartbeatBlock& block) {
    std::uint64_t size = block.canonical_size();
    if (block.sidecar) size += block.sidecar->canonical_size();
    return size;
}

DeferredBlock DeferredBlock::hold(HeartbeatBlock block, BigUint work) {
    DeferredBlock held;
    // Measured while the block is whole, before its header is moved out.
    held.counted_size = deferred_size(block);
    held.packed_body = pack_block_body(block.tickets, block.sidecar);
    held.header = std::move(block.header);
    held.work = std::move(work);
    return held;
}

HeartbeatBlock DeferredBlock::take() && {
    HeartbeatBlock block;
    block.header = std::move(header);
    unpack_block_body(packed_body, block);
    Bytes().swap(packed_body);
    return block;
}

}  // namespace ozra::consensus
