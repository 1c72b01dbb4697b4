/*
 * Turns an operator token into its tagged digest and compares digests without leaking, through
 * timing, where they differ.
 */
#include "adapters/operator_access/operator_token.hpp"

#include <openssl/crypto.h>

#include "base/sha256.hpp"

namespace ozra::adapters::operator_access {

// The tag is part of each digest: altering it makes digests computed earlier stop matching.
static_assert(OPERATOR_TOKEN_TAG.size() == 22);

Outcome<Hash32> operator_token_hash(std::string_view token) {
    if (token.size() < MIN_OPERATOR_TOKEN || token.size() > MAX_OPERATOR_TOKEN) {
        return fail("OZRA_OPERATOR_TOKEN must contain between 32 and 1024 bytes");
    }
    return Sha256().update(OPERATOR_TOKEN_TAG.data(), OPERATOR_TOKEN_TAG.size()).update(token.data(), token.size()).finish();
}

bool same_digest(const Hash32& left, const Hash32& right) noexcept {
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

}  // namespace ozra::adapters::operator_access
