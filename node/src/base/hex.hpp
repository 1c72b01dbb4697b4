#pragma once
// Lowercase hexadecimal text of byte strings.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace ozra {

std::string hex(ByteView bytes);

// Decodes an even-length hexadecimal text of either case; nullopt on any other input.
std::optional<Bytes> from_hex(std::string_view text);

// Decodes exactly 64 hexadecimal characters.
std::optional<Hash32> hash_from_hex(std::string_view text);

}  // namespace ozra
