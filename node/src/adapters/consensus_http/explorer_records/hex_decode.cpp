/*
 * Turns 64 hexadecimal digits into a 32-byte value, with errors that name the offending field, and
 * a public key into the hex text of its address.
 */
#include "adapters/consensus_http/explorer_records/hex_decode.hpp"

#include "base/hex.hpp"
#include "consensus/hashing.hpp"

namespace ozra::adapters::consensus_http::explorer_records {

Outcome<Hash32> decode_hex_32(std::string_view text, std::string_view label) {
    // Checked first so that a wrong length gets its own message, apart from bad digits.
    if (text.size() != 64) return fail(std::string(label) + " must be a 32-byte hexadecimal value");
    auto bytes = hash_from_hex(text);
    if (!bytes) return fail(std::string(label) + " contains invalid hexadecimal data");
    return *bytes;
}

std::string key_address_hex(const Hash32& public_key) {
    return hex(consensus::key_address(public_key));
}

}  // namespace ozra::adapters::consensus_http::explorer_records
