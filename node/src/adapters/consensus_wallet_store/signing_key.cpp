#include "adapters/consensus_wallet_store/signing_key.hpp"

#include <openssl/evp.h>

#include "base/fatal.hpp"

namespace ozra::adapters::consensus_wallet_store {

// OpenSSL fails here only when it cannot allocate; every 32 bytes are a
// valid secret key, so there is no input error to report.
SigningKey::SigningKey(const Seed& secret) : secret_(secret) {
    EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
    if (raw == nullptr) internal_fault("Ed25519 key set-up failed");
    key_.reset(raw, EVP_PKEY_free);
    std::size_t length = public_key_.size();
    if (EVP_PKEY_get_raw_public_key(raw, public_key_.data(), &length) != 1 || length != public_key_.size())
        internal_fault("Ed25519 public key unavailable");
}

Signature SigningKey::sign(ByteView message) const {
    // A fresh context per signature: contexts are never reused across keys.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Signature signature{};
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size())
        internal_fault("signature operation failed");
    return signature;
}

}  // namespace ozra::adapters::consensus_wallet_store
