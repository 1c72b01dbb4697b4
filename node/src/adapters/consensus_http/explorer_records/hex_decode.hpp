#pragma once
// Hexadecimal text of 32-byte values as requests, views and the screen-data
// store carry it.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_http::explorer_records {

// Exactly 64 hexadecimal digits of either case, high nibble first. The error
// names `label` so that a handler can answer with the message as it stands.
Outcome<Hash32> decode_hex_32(std::string_view text, std::string_view label);

// Lowercase hex of the address of a public key (its "OZRA-ADDRESS-v1" tagged hash).
std::string key_address_hex(const Hash32& public_key);

}  // namespace ozra::adapters::consensus_http::explorer_records
