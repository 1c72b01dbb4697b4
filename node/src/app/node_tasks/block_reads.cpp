/*
 * Splits the reading of blocks into a lookup and a later read. place_blocks copies out the place
 * of each hash with a shared handle on the store, and read_blocks works from that copy alone,
 * without touching the chain again.
 */
#include "app/node_tasks/block_reads.hpp"

#include <algorithm>
#include <utility>

#include "app/runtime/blocking.hpp"

namespace ozra::app::node_tasks {

PlacedBlocks place_blocks(const consensus::Chain& chain, std::span<const Hash32> hashes) {
    PlacedBlocks placed;
    placed.stored = chain.stored_blocks();
    placed.places.reserve(hashes.size());
    for (const Hash32& hash : hashes) {
        std::optional<consensus::BlockPlace> place = chain.place(hash);
        // Stopping here, not skipping, keeps places[i] the place of hashes[i].
        if (!place) break;
        placed.places.push_back(std::move(*place));
    }
    return placed;
}

namespace {

std::vector<consensus::BlockRef> read_in_order(const PlacedBlocks& placed) {
    std::vector<consensus::BlockRef> blocks;
    blocks.reserve(placed.places.size());
    for (const consensus::BlockPlace& place : placed.places) {
        consensus::BlockRef block = consensus::read_placed(placed.stored.get(), place);
        if (block == nullptr) break;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace

boost::asio::awaitable<std::vector<consensus::BlockRef>> read_blocks(PlacedBlocks placed) {
    // True for an empty list as well, which is then answered at once with no blocks.
    const bool held = std::all_of(placed.places.begin(), placed.places.end(),
                                  [](const consensus::BlockPlace& place) { return place.body != nullptr; });
    if (held) co_return read_in_order(placed);
    // The job owns the places and its share of the store, so both last until the read is done.
    auto job = [placed = std::move(placed)] { return read_in_order(placed); };
    co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace ozra::app::node_tasks
