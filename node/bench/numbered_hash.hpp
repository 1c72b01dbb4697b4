#pragma once
// Distinct synthetic 32-byte values for benchmark data: a tag byte that keeps
// the kinds apart, and a counter in the last eight bytes, big-endian.

#include <cstdint>

#include "base/bytes.hpp"

namespace ozra::bench {

inline Hash32 numbered(std::uint8_t tag, std::uint64_t n) {
    Hash32 out{};
    out[0] = tag;
    for (int i = 0; i < 8; ++i) out[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

}  // namespace ozra::bench
