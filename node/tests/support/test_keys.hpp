#pragma once
// Ed25519 key pairs for tests, signing through OpenSSL: a second, independent
// implementation beside the node's verification.

#include "base/bytes.hpp"

namespace ozra::test_support {

class TestKey {
public:
    // The RFC 8032 secret key (seed) of the pair.
    explicit TestKey(const Hash32& seed);
    // A distinct key per number, for fixtures that need a few keys.
    explicit TestKey(std::uint8_t number);

    const Hash32& seed() const { return seed_; }
    const Hash32& public_key() const { return public_key_; }
    Bytes sign(ByteView message) const;

private:
    Hash32 seed_{};
    Hash32 public_key_{};
};

}  // namespace ozra::test_support
