#pragma once
// White space at the ends of texts the desktop reads (files, list lines, the
// node's output lines).

#include <string_view>

namespace ozra::desktop {

inline bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trim_end(std::string_view text) {
    while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
    return text;
}

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
    return trim_end(text);
}

}  // namespace ozra::desktop
