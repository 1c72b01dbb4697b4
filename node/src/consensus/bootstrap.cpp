#include "consensus/bootstrap.hpp"

#include <memory>

#include <openssl/evp.h>

#include "base/fatal.hpp"

namespace ozra::consensus {
namespace {

Hash32 derive_public_key(const Hash32& seed) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    Hash32 out{};
    std::size_t length = out.size();
    // Any 32 bytes are a valid Ed25519 seed; a failure here means the crypto
    // library itself is unusable, and no chain can be built without this key.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
        internal_fault("cannot derive the bootstrap public key");
    }
    return out;
}

}  // namespace

const Hash32& bootstrap_public_key() {
    static const Hash32 key = derive_public_key(BOOTSTRAP_TICKET_SEED);
    return key;
}

}  // namespace ozra::consensus
