#pragma once
// Blocks of the node's chain for an answer, read without holding the node
// mutex: their places are taken under it, and the bodies the chain no longer
// holds are read back from its store on the blocking pool, so that no
// runtime thread and no other user of the node waits on SQLite.

#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "consensus/chain.hpp"
#include "consensus/stored_blocks.hpp"

namespace ozra::app::node_tasks {

struct PlacedBlocks {
    std::vector<consensus::BlockPlace> places;
    std::shared_ptr<consensus::StoredBlocks> stored;
};

// Under the node mutex: the places of `hashes`, in order, up to the first
// one the chain does not index.
PlacedBlocks place_blocks(const consensus::Chain& chain, std::span<const Hash32> hashes);

// Without it: the placed blocks in order, up to the first one the store no
// longer gives back (a reorganisation wrote over its row meanwhile). Only
// when a body is to be read back does the work go to the blocking pool.
boost::asio::awaitable<std::vector<consensus::BlockRef>> read_blocks(PlacedBlocks placed);

}  // namespace ozra::app::node_tasks
