#pragma once
// Proof of work: the block hash in its two forms, the 80-byte Stratum header
// with its one-transaction coinbase, the compact target, the proof-of-work
// check and the work of a block.
//
// HeartbeatHeader::hash, stratum_header and coinbase_parts (types.hpp) are
// defined with this header.

#include <cstdint>

#include "base/biguint.hpp"
#include "base/bytes.hpp"
#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

// Double SHA-256 of first | extranonce (8 bytes, big-endian) | second, in
// the digest's natural byte order: the Merkle root of a one-transaction block.
Hash32 coinbase_merkle_root(ByteView first, std::uint64_t extranonce, ByteView second);

// The 32-bit "bits" form of a target, truncated toward zero.
std::uint32_t compact_target(const Hash32& target);

// The header's encoding rule, then target <= POW_LIMIT and hash <= target.
CStatus check_proof_of_work(const HeartbeatHeader& header);

// ceil(2^256 / (target + 1)); a zero target is out of range.
CResult<BigUint> block_work(const Hash32& target);

}  // namespace ozra::consensus
