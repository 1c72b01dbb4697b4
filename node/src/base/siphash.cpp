/*
 * Computes a keyed 64-bit hash with a caller-chosen number of rounds, and draws keys from the
 * kernel's random source. The two key halves seed four state words, the full 8-byte words of the
 * message are mixed in little-endian, and a closing word with the leftover bytes and the length
 * goes in before finalisation.
 */
#include "base/siphash.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>

#include "base/fatal.hpp"

namespace ozra {

namespace {

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

std::uint64_t siphash(const SipKey& key, ByteView message, int compression_rounds, int finalisation_rounds) {
    const std::uint64_t k0 = load_le(key.data(), 8);
    const std::uint64_t k1 = load_le(key.data() + 8, 8);
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const std::size_t full = message.size() / 8 * 8;
    auto compress = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < compression_rounds; ++i) s.round();
        s.v0 ^= m;
    };
    for (std::size_t i = 0; i < full; i += 8) compress(load_le(message.data() + i, 8));
    // Compressed even when no bytes are left over, so an empty message still mixes in one word. An
    // 11-byte message has full = 8: bytes 8 to 10 fill the low 24 bits and 11 goes in the top
    // byte, which at most 7 leftover bytes cannot reach.
    compress(load_le(message.data() + full, message.size() - full) |
             (static_cast<std::uint64_t>(message.size() & 0xff) << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < finalisation_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void fill_system_random(std::uint8_t* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = getrandom(out + filled, size - filled, 0);
        // An interrupted call is retried at the same offset; a short read just moves the offset
        // on.
        if (n < 0) {
            if (errno == EINTR) continue;
            internal_fault("operating system randomness is available");
        }
        filled += static_cast<std::size_t>(n);
    }
}

SipKey random_sip_key() {
    SipKey key{};
    fill_system_random(key.data(), key.size());
    return key;
}

}  // namespace ozra
