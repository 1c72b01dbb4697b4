#pragma once
// The self-verifying blob of an archived checkpoint state: a little-endian
// payload of the state's fields followed by the SHA-256 of the payload. There
// is no version field; a damaged blob is refused, never used.

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::adapters::consensus_store {

inline constexpr std::size_t OUTPUT_ENTRY_BYTES = 76;
inline constexpr std::size_t TICKET_ENTRY_BYTES = 120;
inline constexpr std::size_t HEARTBEAT_ENTRY_BYTES = 72;
inline constexpr std::size_t TIMESTAMP_ENTRY_BYTES = 8;

Bytes encode_checkpoint(const consensus::ConsensusState& state);

// Checks the digest before reading any field, and every count against the
// bytes left before reading its entries, so a hostile blob costs no more than
// its own size. Errors: "checkpoint state is truncated", "checkpoint state
// fails its checksum", "checkpoint state has trailing bytes".
Outcome<consensus::ConsensusState> decode_checkpoint(ByteView blob);

}  // namespace ozra::adapters::consensus_store
