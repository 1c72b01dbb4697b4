#pragma once
// SHA-256 whose whole running state is a plain copyable value, so that signing
// digests can fork it per input and the nonce search can continue a midstate.
// No allocation per hash; the compression uses the CPU's SHA extensions when present.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace ozra {

class Sha256 {
public:
    using Words = std::array<std::uint32_t, 8>;
    static constexpr Words initial_words{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

    Sha256() = default;

    Sha256& update(const void* data, std::size_t size);
    Sha256& update(ByteView data) { return update(data.data(), data.size()); }
    Sha256& update_u64(std::uint64_t v);

    // Digest of everything fed so far; the state itself is left untouched.
    Hash32 finish() const;

    static Hash32 digest(ByteView data) { return Sha256().update(data).finish(); }

    const Words& words() const { return words_; }
    std::uint64_t compressed_blocks() const { return blocks_; }
    std::size_t fill() const { return fill_; }

    // Compresses whole 64-byte blocks into the words.
    static void compress(Words& words, const std::uint8_t* blocks, std::size_t count);
    // True when the hardware kernel is in use (for benchmarks and diagnostics).
    static bool uses_hardware();

private:
    Words words_ = initial_words;
    std::uint64_t blocks_ = 0;
    std::array<std::uint8_t, 64> partial_{};
    std::size_t fill_ = 0;
};

// SHA-256 of SHA-256.
Hash32 sha256d(ByteView data);

// Double SHA-256 of an 80-byte header whose first 64 bytes are already
// compressed into `midstate`; `tail` holds the last 16 bytes.
Hash32 sha256d_80_from_midstate(const Sha256::Words& midstate, const std::uint8_t* tail);

// The nonce scan of the 80-byte header form. `midstate` holds its first 64
// bytes compressed, `tail` the next 12; nonces are written little-endian into
// the last 4. Returns the first nonce n of [begin, end) (end at most 2^32)
// whose double SHA-256 has a last word that, byte-reversed (the leading 32
// bits of the byte-reversed hash), is at most `limit`; `end` when none has.
// A returned nonce is only a candidate: the caller compares the whole hash.
std::uint64_t sha256d_80_scan(const Sha256::Words& midstate, const std::uint8_t* tail, std::uint64_t begin,
                              std::uint64_t end, std::uint32_t limit);
// The same scan without the SHA extensions, what sha256d_80_scan runs on
// machines that lack them.
std::uint64_t sha256d_80_scan_portable(const Sha256::Words& midstate, const std::uint8_t* tail,
                                       std::uint64_t begin, std::uint64_t end, std::uint32_t limit);

}  // namespace ozra
