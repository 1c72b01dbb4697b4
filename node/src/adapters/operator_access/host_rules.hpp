#pragma once
// Which host a request names, and whether that host is this machine's
// loopback interface. The Host guard and the same-origin check both rest on
// these rules; a local process can forge any of these headers, which is why
// token-less management is offered on loopback listeners only.

#include <optional>
#include <string_view>

namespace ozra::adapters::operator_access {

// A header value the checks take at all: visible ASCII (0x20 to 0x7E) and tabs.
bool is_visible_text(std::string_view value) noexcept;

// The Host header when present and visible text, else the authority of an
// absolute-form request target, else nothing. An empty Host header gives "".
std::optional<std::string_view> request_host(std::optional<std::string_view> host_header,
                                             std::string_view target) noexcept;

// Cuts ":digits" (digits may be none) after the last colon, unless that colon
// is the first character: localhost:8080 -> localhost, [::1]:80 -> [::1],
// [::1] unchanged.
std::string_view strip_port(std::string_view host) noexcept;

// Four decimal numbers 0 to 255 without leading zeros; the first, or nothing.
std::optional<unsigned> dotted_ipv4_first_octet(std::string_view text) noexcept;
// A complete IPv6 address text in any valid form; whether it is ::1.
std::optional<bool> ipv6_is_loopback(std::string_view text) noexcept;

// localhost (any case), [::1] in any IPv6 spelling, or 127.x.y.z; the port is
// stripped first.
bool is_loopback_host(std::string_view host) noexcept;

}  // namespace ozra::adapters::operator_access
