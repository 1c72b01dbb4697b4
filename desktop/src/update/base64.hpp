#pragma once
// Standard base64 (RFC 4648 alphabet with padding), the form minisign uses
// for its keys and signatures.

#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace ozra::desktop {

// Decodes a padded base64 text; nullopt for any other character, a length
// that is not a multiple of 4, misplaced padding or non-zero padding bits.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace ozra::desktop
