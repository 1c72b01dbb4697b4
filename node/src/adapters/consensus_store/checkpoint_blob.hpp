#pragma once
// The self-verifying blob of an archived checkpoint state: a little-endian
// payload of the state's fields followed by the SHA-256 of the payload. There
// is no version field; a damaged blob is refused, never used.

#include <functional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::adapters::consensus_store {

inline constexpr std::size_t OUTPUT_ENTRY_BYTES = 76;
inline constexpr std::size_t TICKET_ENTRY_BYTES = 120;
inline constexpr std::size_t HEARTBEAT_ENTRY_BYTES = 72;
inline constexpr std::size_t TIMESTAMP_ENTRY_BYTES = 8;

Bytes encode_checkpoint(const consensus::ConsensusState& state);
// The size of encode_checkpoint(state), digest included.
std::size_t checkpoint_size(const consensus::ConsensusState& state);
// The same bytes as encode_checkpoint, handed to `sink` in consecutive pieces
// of about CHECKPOINT_PIECE_BYTES, so that a large state is never encoded
// whole in memory; the last piece is the digest, also returned. Stops at the
// first piece the sink refuses, with its error.
inline constexpr std::size_t CHECKPOINT_PIECE_BYTES = 32 * 1024;
Outcome<Hash32> encode_checkpoint_in_pieces(const consensus::ConsensusState& state,
                                            const std::function<Status(ByteView)>& sink);

// Checks the digest before reading any field, and every count against the
// bytes left before reading its entries, so a hostile blob costs no more than
// its own size. Errors: "checkpoint state is truncated", "checkpoint state
// fails its checksum", "checkpoint state has trailing bytes".
Outcome<consensus::ConsensusState> decode_checkpoint(ByteView blob);

}  // namespace ozra::adapters::consensus_store
