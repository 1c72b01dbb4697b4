#pragma once
// An Ed25519 signing key (RFC 8032) made from its 32-byte secret key. Copies
// share the immutable OpenSSL key object, so a copy costs no base-point
// multiplication and signing needs no key set-up.

#include <array>
#include <cstdint>
#include <memory>

#include "adapters/consensus_wallet_store/secret.hpp"
#include "base/bytes.hpp"

struct evp_pkey_st;

namespace ozra::adapters::consensus_wallet_store {

using Signature = std::array<std::uint8_t, 64>;

class SigningKey {
public:
    // The key pair of a secret key; every 32-byte value is one.
    explicit SigningKey(const Seed& secret);

    const Seed& secret() const { return secret_; }
    const Hash32& public_key() const { return public_key_; }
    // The RFC 8032 signature of the message.
    Signature sign(ByteView message) const;

    friend bool operator==(const SigningKey& a, const SigningKey& b) {
        return a.public_key_ == b.public_key_ && a.secret_ == b.secret_;
    }

private:
    Seed secret_;
    Hash32 public_key_{};
    std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace ozra::adapters::consensus_wallet_store
