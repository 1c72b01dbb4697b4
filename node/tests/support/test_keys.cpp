/*
 * Turns a seed into an Ed25519 key pair through OpenSSL's EVP interface. The constructor derives
 * and stores the public key, while sign rebuilds the private key from the stored seed on each
 * call, so no OpenSSL handle outlives a call and a TestKey can be copied freely.
 */
#include "support/test_keys.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace ozra::test_support {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_key(const Hash32& seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw std::runtime_error("cannot load an Ed25519 seed");
    return key;
}

Hash32 seed_of(std::uint8_t number) {
    // Byte i is number * 37 + i + 1 modulo 256: number 1 gives 38, 39, 40 and so on. Because 37 is
    // odd, the 256 possible numbers give 256 different first bytes.
    Hash32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(number * 37 + i + 1);
    return seed;
}

}  // namespace

TestKey::TestKey(const Hash32& seed) : seed_(seed) {
    Pkey key = private_key(seed);
    std::size_t length = public_key_.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key_.data(), &length) != 1 || length != public_key_.size())
        throw std::runtime_error("cannot derive an Ed25519 public key");
}

TestKey::TestKey(std::uint8_t number) : TestKey(seed_of(number)) {}

Bytes TestKey::sign(ByteView message) const {
    Pkey key = private_key(seed_);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Bytes signature(64);
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so the digest argument stays null and the message goes through
    // the one-shot EVP_DigestSign.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 || length != 64)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

}  // namespace ozra::test_support
