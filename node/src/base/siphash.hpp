#pragma once
// SipHash with a 128-bit key and a chosen number of compression and
// finalisation rounds, keyed from system randomness where outside input must
// not be able to predict the order or the buckets it lands in.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace ozra {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash(const SipKey& key, ByteView message, int compression_rounds, int finalisation_rounds);

inline std::uint64_t siphash13(const SipKey& key, ByteView message) { return siphash(key, message, 1, 3); }

// Fills the buffer from the operating system's randomness; stops the process
// if there is none, since every caller needs it to be unpredictable.
void fill_system_random(std::uint8_t* out, std::size_t size);

// A key from system randomness.
SipKey random_sip_key();

}  // namespace ozra
