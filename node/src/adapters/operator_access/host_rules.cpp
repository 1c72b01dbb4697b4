/*
 * Parses host texts by hand, without name lookups, and judges whether they mean loopback.
 * is_loopback_host ties the pieces together: it strips the port, then tries localhost, a bracketed
 * IPv6 address and a dotted IPv4 address in turn. The functions keep no state, and the views they
 * return point into the caller's text, which must outlive them.
 */
#include "adapters/operator_access/host_rules.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

namespace ozra::adapters::operator_access {

bool is_visible_text(std::string_view value) noexcept {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string_view> request_host(std::optional<std::string_view> host_header,
                                             std::string_view target) noexcept {
    if (host_header && is_visible_text(*host_header)) return *host_header;
    // Absolute form: scheme "://" authority [path]
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 || target.front() == '/') return std::nullopt;
    std::string_view rest = target.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Drops user information: user@localhost:80 becomes localhost:80. The port stays for
    // strip_port to cut.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
    return authority;
}

std::string_view strip_port(std::string_view host) noexcept {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return host;
    // For a bare [::1] the last colon is followed by "1]", and the bracket stops the cut.
    // Unbracketed ::1 loses its last group and becomes ":", which no later check takes for an
    // address.
    for (char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9') return host;
    }
    return host.substr(0, colon);
}

std::optional<unsigned> dotted_ipv4_first_octet(std::string_view text) noexcept {
    std::array<unsigned, 4> parts{};
    std::size_t index = 0;
    std::size_t digits = 0;
    unsigned value = 0;
    bool leading_zero = false;
    // Runs one step past the end so that the last number is closed by the same branch as those
    // before a dot. Empty text fails there at once, having no digits.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // The index test comes before the store, so a fifth number, as in 1.2.3.4.5, cannot
            // write outside parts.
            if (digits == 0 || index >= 4) return std::nullopt;
            parts[index++] = value;
            digits = 0;
            value = 0;
            leading_zero = false;
            continue;
        }
        char c = text[i];
        if (c < '0' || c > '9' || leading_zero) return std::nullopt;
        // A lone 0 is accepted; the flag makes any digit after it fail, so 01 is refused.
        if (digits == 0 && c == '0') leading_zero = true;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never exceeds 2559 before it is refused and cannot
        // overflow.
        if (++digits > 3 || value > 255) return std::nullopt;
    }
    if (index != 4) return std::nullopt;
    return parts[0];
}

std::optional<bool> ipv6_is_loopback(std::string_view text) noexcept {
    // The longest IPv6 text (with an embedded IPv4 tail) has 45 characters.
    if (text.empty() || text.size() > 45) return std::nullopt;
    // inet_pton would stop at a NUL and judge only the text before it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // Room for 45 characters and the NUL that inet_pton needs, which a string_view does not
    // promise.
    char buffer[46];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    in6_addr address{};
    if (inet_pton(AF_INET6, buffer, &address) != 1) return std::nullopt;
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&address, &loopback, sizeof address) == 0;
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) noexcept {
    std::string_view text = strip_port(host);
    if (text.empty()) return false;
    if (equals_ignoring_case(text, "localhost")) return true;
    if (text.size() > 1 && text.front() == '[' && text.back() == ']') {
        return ipv6_is_loopback(text.substr(1, text.size() - 2)).value_or(false);
    }
    if (text.size() > 15) return false;
    auto first = dotted_ipv4_first_octet(text);
    return first && *first == 127;
}

}  // namespace ozra::adapters::operator_access
