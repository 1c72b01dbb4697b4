#pragma once
// A P2P peer of the real ozra-sidecar for the process tests: envelope lines
// from the test's own encoder and a raw socket that has done the handshake.

#include <cstdint>
#include <string>

#include "adapters/consensus_p2p/envelope.hpp"
#include "base/bytes.hpp"
#include "consensus/types.hpp"
#include "support/raw_socket.hpp"

namespace ozra::test {

// The line of an envelope; throws when it cannot be encoded.
std::string line_of(adapters::consensus_p2p::Envelope envelope);

// A Hello of the selected network at the given tip.
std::string hello_line(const Hash32& tip_hash, std::uint64_t height);

// Connected from `source`, the node's Hello read and ours at `tip` sent;
// throws when the node closes first.
RawSocket joined_peer(std::uint16_t port, const std::string& source, const consensus::HeartbeatBlock& tip);

}  // namespace ozra::test
