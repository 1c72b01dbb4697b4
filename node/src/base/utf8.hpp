#pragma once
// UTF-8 checks of outside text, and its lossy decoding for display.

#include <string>
#include <string_view>

namespace ozra {

bool is_valid_utf8(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace ozra
