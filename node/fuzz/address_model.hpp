#pragma once
// Models of address text written from the rules and not from the readers,
// for the targets that judge addresses: the IP addresses inet_pton reads and
// the white space a peer address may carry at either end.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozra::fuzz {

using Address = std::array<std::uint8_t, 16>;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four decimal numbers 0 to 255, no leading zeros.
inline std::optional<std::array<std::uint8_t, 4>> model_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (int part = 0; part < 4; ++part) {
        std::size_t n = 0;
        while (n < text.size() && is_digit(text[n])) ++n;
        if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
        const int value = std::stoi(std::string(text.substr(0, n)));
        if (value > 255) return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(n);
        if (part < 3) {
            if (text.empty() || text[0] != '.') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return std::nullopt;
    return out;
}

inline int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups of one to four hexadecimal digits, at most one "::" standing for
// one or more zero groups, and a dotted IPv4 address as the last two groups.
inline std::optional<Address> model_ipv6(std::string_view text) {
    std::vector<std::uint16_t> head, tail;
    bool gap = false;
    if (text.starts_with("::")) {
        gap = true;
        text.remove_prefix(2);
    } else if (text.starts_with(":")) {
        return std::nullopt;
    }
    std::optional<std::array<std::uint8_t, 4>> v4;
    while (!text.empty()) {
        auto& groups = gap ? tail : head;
        const auto colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            v4 = model_ipv4(group);
            if (!v4) return std::nullopt;
            text = {};
            break;
        }
        if (group.empty() || group.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : group) {
            if (hex_value(c) < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(hex_value(c));
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (colon == std::string_view::npos) {
            text = {};
            break;
        }
        text.remove_prefix(colon + 1);
        if (text.starts_with(":")) {
            if (gap) return std::nullopt;
            gap = true;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return std::nullopt;  // a trailing single colon
        }
    }
    const std::size_t words = head.size() + tail.size() + (v4 ? 2 : 0);
    if (gap ? words > 7 : words != 8) return std::nullopt;
    std::vector<std::uint16_t> all = head;
    all.resize(8 - tail.size() - (v4 ? 2 : 0), 0);
    all.insert(all.end(), tail.begin(), tail.end());
    Address out{};
    for (std::size_t i = 0; i < all.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(all[i]);
    }
    if (v4) std::copy(v4->begin(), v4->end(), out.begin() + 12);
    return out;
}

// The white space a peer entry may carry at either end: the code points of
// Unicode's White_Space property, as their UTF-8 bytes.
inline constexpr std::array<std::string_view, 25> white_space{
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
    "\u3000"};

inline std::string_view without_white_space(std::string_view entry) {
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view w : white_space) {
            if (entry.starts_with(w)) entry.remove_prefix(w.size()), cut = true;
            if (entry.ends_with(w)) entry.remove_suffix(w.size()), cut = true;
        }
    }
    return entry;
}

}  // namespace ozra::fuzz
