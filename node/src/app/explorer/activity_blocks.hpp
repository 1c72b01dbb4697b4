#pragma once
// The blocks a page of confirmed wallet activity walks, for a chain that let
// old blocks go: those it no longer holds are read back from its store
// before the walk, on the blocking pool and without the node mutex, and the
// walk under the mutex finds them here first.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/node_tasks/shared_node.hpp"
#include "base/bytes.hpp"
#include "consensus/chain.hpp"

namespace ozra::app::explorer {

using ReadBackBlocks = std::map<Hash32, consensus::BlockRef>;

// Names, under a short hold of the node mutex, the blocks let go on the walk
// of at most `limit` blocks from the page's start at the tip of that moment,
// and reads them after releasing it.
boost::asio::awaitable<ReadBackBlocks> read_back_page_blocks(node_tasks::SharedNode node,
                                                             std::optional<std::uint64_t> before_height,
                                                             std::size_t limit);

// The chain with the blocks read back in front: the Blocks of
// confirmed_wallet_activity. A block let go that was not read back (the tip
// moved in between) is read from the chain's store there and then.
class PageBlocks {
public:
    PageBlocks(const consensus::Chain& chain, const ReadBackBlocks& read) : chain_(chain), read_(read) {}

    consensus::BlockRef block(const Hash32& hash) const {
        if (const auto it = read_.find(hash); it != read_.end()) return it->second;
        return chain_.block(hash);
    }
    const std::map<Hash32, consensus::ConsensusState>& retained_states() const { return chain_.retained_states(); }

private:
    const consensus::Chain& chain_;
    const ReadBackBlocks& read_;
};

}  // namespace ozra::app::explorer
