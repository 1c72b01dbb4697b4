#pragma once
// A block's tickets and sidecar packed into one flat buffer, for blocks that
// wait in the deferred pool: decoded records keep every input at the size of
// its largest variant plus the bookkeeping of each vector, about three times
// the block's canonical size, while the packed form stays within a few
// percent of it. The format is this process's own (fixed-width
// little-endian integers, u32 counts and lengths); it is never stored or sent.

#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

Bytes pack_block_body(const std::vector<TicketTransaction>& tickets, const std::optional<Sidecar>& sidecar);

// Restores what pack_block_body packed into `block`'s tickets and sidecar.
// The bytes never leave the process, so a mismatch is an internal fault.
void unpack_block_body(ByteView packed, HeartbeatBlock& block);

}  // namespace ozra::consensus
