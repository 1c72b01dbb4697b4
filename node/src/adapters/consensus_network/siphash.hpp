#pragma once
// SipHash with a 128-bit key and a chosen number of compression and
// finalisation rounds; the 1-3 form keys the inbound limiter's netgroup order.

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

namespace ozra::adapters::consensus_network {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash(const SipKey& key, ByteView message, int compression_rounds, int finalisation_rounds);

inline std::uint64_t siphash13(const SipKey& key, ByteView message) { return siphash(key, message, 1, 3); }

}  // namespace ozra::adapters::consensus_network
