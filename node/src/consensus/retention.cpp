#include "consensus/retention.hpp"

#include <algorithm>
#include <bit>

namespace ozra::consensus {

bool is_checkpoint_height(std::uint64_t tip, std::uint64_t height, std::uint64_t min_spacing) {
    std::uint64_t spacing = std::max<std::uint64_t>(min_spacing, 1);
    if (height < tip) spacing = std::max(spacing, std::bit_floor(tip - height));
    return height % spacing == 0;
}

std::uint64_t deferred_size(const HeartbeatBlock& block) {
    std::uint64_t size = block.canonical_size();
    if (block.sidecar) size += block.sidecar->canonical_size();
    return size;
}

}  // namespace ozra::consensus
