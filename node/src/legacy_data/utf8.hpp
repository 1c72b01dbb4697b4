#pragma once
// UTF-8 checks for names and texts read from legacy files.

#include <string>
#include <string_view>

namespace ozra::legacy_data {

bool is_valid_utf8(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace ozra::legacy_data
