/*
 * Reads back from the store the blocks that a page of wallet activity will walk but the chain no
 * longer holds in memory. Their places are noted under the node mutex, which is released before
 * the reading starts.
 */
#include "app/explorer/activity_blocks.hpp"

#include <utility>
#include <vector>

#include "app/explorer/wallet_activity.hpp"
#include "app/node_tasks/block_reads.hpp"

namespace ozra::app::explorer {

boost::asio::awaitable<ReadBackBlocks> read_back_page_blocks(node_tasks::SharedNode node,
                                                             std::optional<std::uint64_t> before_height,
                                                             std::size_t limit) {
    node_tasks::PlacedBlocks placed;
    {
        auto guard = co_await node->lock();
        const consensus::Chain& chain = guard->chain();
        // Taken while the mutex is held, so the later reading needs nothing from the chain itself.
        placed.stored = chain.stored_blocks();
        std::optional<Hash32> cursor = page_start(chain.tip_hash(), *guard->canonical_hashes(), before_height);
        for (std::size_t walked = 0; cursor && walked < limit; ++walked) {
            const consensus::IndexedBlock* entry = chain.indexed(*cursor);
            if (entry == nullptr) break;
            // An entry without a body is a block to read back; one that has its body only moves
            // the walk on to its parent.
            if (!entry->body) placed.places.push_back(consensus::BlockPlace{*cursor, entry->height, nullptr});
            cursor = entry->parent;
        }
    }
    ReadBackBlocks read_back;
    if (placed.places.empty()) co_return read_back;
    // placed is moved into the reader, so the hashes are copied first; results are matched to them
    // by position.
    std::vector<Hash32> hashes;
    hashes.reserve(placed.places.size());
    for (const consensus::BlockPlace& place : placed.places) hashes.push_back(place.hash);
    auto reading = node_tasks::read_blocks(std::move(placed));
    std::vector<consensus::BlockRef> blocks = co_await std::move(reading);
    for (std::size_t i = 0; i < blocks.size(); ++i) read_back.emplace(hashes[i], std::move(blocks[i]));
    co_return read_back;
}

}  // namespace ozra::app::explorer
