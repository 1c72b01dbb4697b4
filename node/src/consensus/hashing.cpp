/*
 * Builds tagged SHA-256 hashes and, from them, the Merkle root of a list of ids. Leaves, inner
 * nodes and the empty list each have their own tag.
 */
#include "consensus/hashing.hpp"

#include <vector>

namespace ozra::consensus {

Hash32 tagged_hash(std::string_view tag, ByteView data) {
    Sha256 hasher;
    put_bytes_to_hasher(hasher, tag);
    put_bytes_to_hasher(hasher, data);
    return hasher.finish();
}

Hash32 key_address(const Hash32& public_key) { return tagged_hash(tags::ADDRESS, public_key); }

Hash32 merkle_root(std::span<const Hash32> ids) {
    if (ids.empty()) return tagged_hash(tags::MERKLE_EMPTY, {});

    // One level buffer, reduced in place; the spare slot holds the copy that
    // pairs an odd last value.
    std::vector<Hash32> level;
    level.reserve(ids.size() + 1);
    for (const Hash32& id : ids) level.push_back(tagged_hash(tags::MERKLE_LEAF, id));

    std::array<std::uint8_t, 64> pair;
    while (level.size() > 1) {
        // Three ids show the reduction: the third leaf is repeated to make four, these give two
        // nodes, and those give the root.
        if (level.size() % 2 == 1) level.push_back(level.back());
        const std::size_t half = level.size() / 2;
        for (std::size_t i = 0; i < half; ++i) {
            std::copy(level[2 * i].begin(), level[2 * i].end(), pair.begin());
            std::copy(level[2 * i + 1].begin(), level[2 * i + 1].end(), pair.begin() + 32);
            // Slot i can be overwritten here because the pairs still to be read start at 2i + 2.
            level[i] = tagged_hash(tags::MERKLE_NODE, pair);
        }
        level.resize(half);
    }
    return level.front();
}

}  // namespace ozra::consensus
