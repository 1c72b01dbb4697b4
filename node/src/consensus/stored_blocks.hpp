#pragma once
// Where the chain index reads back the blocks it let go: the store that holds
// the active chain, one block per height. The store reports its own
// failures: to the chain a read that cannot answer returns none.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

class StoredBlocks {
public:
    virtual ~StoredBlocks() = default;

    // The stored block at that height when it is the block of that hash.
    virtual std::optional<HeartbeatBlock> stored_block(std::uint64_t height, const Hash32& hash) = 0;
};

}  // namespace ozra::consensus
