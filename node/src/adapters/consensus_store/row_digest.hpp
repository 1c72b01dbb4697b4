#pragma once
// The digests by which a restart proves that the stored chain is exactly what
// this node wrote: one chained over the block rows, height by height, as
// save wrote them, and a seal over the last of them and the metadata row.
// They guard against a store changed by anything but this node (an edit, an
// older copy, another network's file), not against a forger: a store that
// does not match is replayed and checked in full.

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/sha256.hpp"

namespace ozra::adapters::consensus_store {

// The digest before the genesis row.
inline constexpr Hash32 NO_ROWS_DIGEST{};

inline Hash32 next_row_digest(const Hash32& previous, std::uint64_t height, ByteView block_hash, ByteView block_json) {
    Sha256 sha;
    sha.update(as_bytes("OZRA-CHAIN-ROW"));
    sha.update(previous);
    sha.update_u64(height);
    sha.update_u64(block_hash.size());
    sha.update(block_hash);
    sha.update_u64(block_json.size());
    sha.update(block_json);
    return sha.finish();
}

inline Hash32 chain_seal(const Hash32& rows, std::string_view network_id, ByteView genesis_hash, std::uint64_t height,
                         ByteView tip_hash) {
    Sha256 sha;
    sha.update(as_bytes("OZRA-CHAIN-SEAL"));
    sha.update(rows);
    sha.update_u64(network_id.size());
    sha.update(as_bytes(network_id));
    sha.update_u64(genesis_hash.size());
    sha.update(genesis_hash);
    sha.update_u64(height);
    sha.update_u64(tip_hash.size());
    sha.update(tip_hash);
    return sha.finish();
}

}  // namespace ozra::adapters::consensus_store
