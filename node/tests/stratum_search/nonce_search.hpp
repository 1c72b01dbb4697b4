#pragma once
// The test client's nonce search: OpenSSL SHA-256 from a midstate of the
// first 64 header bytes, on several threads. Built optimised and without
// sanitizers, apart from the test programs.

#include <array>
#include <cstdint>
#include <optional>

namespace ozra::stratum_client {

struct FoundNonce {
    std::uint32_t nonce = 0;
    std::array<std::uint8_t, 32> hash{};  // byte-reversed double SHA-256
};

// Tries the nonces of an 80-byte header (its last 4 bytes are overwritten)
// until the byte-reversed double SHA-256, read big-endian, is at most
// `target`. Nothing when every nonce misses.
std::optional<FoundNonce> search_nonce(const std::array<std::uint8_t, 80>& header,
                                       const std::array<std::uint8_t, 32>& target, unsigned threads);

}  // namespace ozra::stratum_client
