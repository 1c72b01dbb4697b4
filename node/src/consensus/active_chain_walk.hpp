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
    explicit ActiveChainWalk(const Chain& chain)
        : chain_(chain), hash_(chain.tip_hash()), entry_(chain.indexed(chain.tip_hash())) {}

    // The hash of the active-chain block at `height`, or null when the walk
    // cannot reach it: the height lies above the tip or in a gap of the parent
    // links, or the walk has run into a block that is not indexed (after
    // which nothing lower is reached either). Heights must be asked for in
    // descending order.
    const Hash32* at(std::uint64_t height) {
        while (entry_ && entry_->height > height) {
            if (!entry_->parent) {
                entry_ = nullptr;
                break;
            }
            hash_ = *entry_->parent;
            entry_ = chain_.indexed(hash_);
        }
        return entry_ && entry_->height == height ? &hash_ : nullptr;
    }

private:
    const Chain& chain_;
    Hash32 hash_;
    const IndexedBlock* entry_;
};

}  // namespace ozra::consensus
