#pragma once
// Finding where a store and the active chain part: a store lists its rows
// from the highest height down, and the walk answers, for each, the
// active-chain block at that height. It follows parent links from the tip
// down and never climbs back, so one walk visits each block once however
// many rows are compared.

#include <cstdint>

#include "consensus/chain.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

class ActiveChainWalk {
public:
    explicit ActiveChainWalk(const Chain& chain) : chain_(chain), block_(chain.block(chain.tip_hash())) {}

    // The active-chain block at `height`, or null when the walk cannot reach
    // it: the height lies above the tip or in a gap of the parent links, or
    // the walk has run into a block that is not indexed (after which nothing
    // lower is reached either). Heights must be asked for in descending order.
    const HeartbeatBlock* at(std::uint64_t height) {
        while (block_ && block_->header.height > height) {
            block_ = block_->header.parent ? chain_.block(*block_->header.parent) : nullptr;
        }
        return block_ && block_->header.height == height ? block_ : nullptr;
    }

private:
    const Chain& chain_;
    const HeartbeatBlock* block_;
};

}  // namespace ozra::consensus
