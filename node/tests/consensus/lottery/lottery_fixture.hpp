#pragma once
// Small synthetic states, keys and signed records for the lottery and
// transition tests. Keys sign with OpenSSL so that the signatures are real.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/bytes.hpp"
#include "consensus/hashing.hpp"
#include "consensus/lottery.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus::lottery_test {

inline Hash32 filled(std::uint8_t byte) {
    Hash32 out;
    out.fill(byte);
    return out;
}

// A 32-byte value that is zero except for its first byte and last byte, so
// that ids sort by `first`.
inline Hash32 id_of(std::uint8_t first, std::uint8_t last = 0) {
    Hash32 out{};
    out[0] = first;
    out[31] = last;
    return out;
}

class TestKey {
public:
    explicit TestKey(std::uint8_t index) {
        Hash32 seed = filled(index);
        seed[0] = 0xA5;
        key_ = std::shared_ptr<EVP_PKEY>(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
        if (!key_) throw std::runtime_error("Ed25519 key");
        std::size_t size = public_key_.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size) != 1) {
            throw std::runtime_error("Ed25519 public key");
        }
    }

    const Hash32& public_key() const { return public_key_; }
    Hash32 address() const { return key_address(public_key_); }

    Bytes sign(ByteView message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        Bytes signature(64);
        std::size_t size = signature.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
            throw std::runtime_error("Ed25519 signing");
        }
        return signature;
    }

private:
    std::shared_ptr<EVP_PKEY> key_;
    Hash32 public_key_{};
};

inline TrackedTicket tracked(const Hash32& id, std::uint64_t start, std::uint64_t budget, std::uint64_t duration,
                             const Hash32& mining_key = filled(0x33), const Hash32& seed = filled(0x44)) {
    return TrackedTicket{id, mining_key, seed, start, budget, duration};
}

// A ticket's seed chosen so that it wins (or loses) the draw of `heartbeat`;
// deterministic, as seeds are tried in order.
inline Hash32 seed_with_outcome(const Heartbeat& heartbeat, TrackedTicket ticket, std::uint64_t slot,
                                std::uint64_t weight, std::uint64_t total_weight, bool wins) {
    for (std::uint32_t attempt = 0;; ++attempt) {
        ticket.lottery_seed = Hash32{};
        for (int i = 0; i < 4; ++i) ticket.lottery_seed[28 + i] = static_cast<std::uint8_t>(attempt >> (24 - 8 * i));
        ticket.lottery_seed[0] = 0x5E;
        const Hash32 draw = lottery_draw(heartbeat, ticket, slot);
        if (draw_wins(draw, weight, total_weight) == wins) return ticket.lottery_seed;
    }
}

}  // namespace ozra::consensus::lottery_test
