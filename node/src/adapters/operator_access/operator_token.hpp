#pragma once
// The operator token is never kept: only its digest, over a fixed domain tag
// and the token, so that a digest made for this purpose is never mistaken for
// any other hash of the same bytes. Digests are compared in constant time.

#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::adapters::operator_access {

inline constexpr std::string_view OPERATOR_TOKEN_TAG = "OZRA-OPERATOR-TOKEN-v1";
inline constexpr std::size_t MIN_OPERATOR_TOKEN = 32;
inline constexpr std::size_t MAX_OPERATOR_TOKEN = 1024;

// SHA-256 of the tag and the token; a token outside 32 to 1,024 bytes fails.
Outcome<Hash32> operator_token_hash(std::string_view token);

// Constant-time equality of two digests.
bool same_digest(const Hash32& left, const Hash32& right) noexcept;

}  // namespace ozra::adapters::operator_access
