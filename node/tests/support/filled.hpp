#pragma once
// A 32-byte value with every byte the same: distinct, readable stand-ins for
// hashes, keys and addresses in test data.

#include <cstdint>

#include "base/bytes.hpp"

namespace ozra::test {

inline Hash32 filled(std::uint8_t byte) {
    Hash32 out;
    out.fill(byte);
    return out;
}

}  // namespace ozra::test
