/*
 * Decides whether an HTTP request may go on. One path guards the Host header, by loopback alone or
 * by a configured list of names; the other, authorize, guards management requests by a bearer
 * token digest or a same-origin loopback check. Both lean on the parsing in host_rules.hpp. State
 * lives only in HostAllowList: names fixed at construction and a flag that limits refusal logging.
 */
#include "adapters/operator_access/access.hpp"

#include <algorithm>
#include <cstdio>

#include "adapters/operator_access/host_rules.hpp"
#include "adapters/operator_access/operator_token.hpp"
#include "base/line_writer.hpp"

namespace ozra::adapters::operator_access {

namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// A value holding other bytes counts as an absent header, so the checks below have one failure
// case.
std::optional<std::string_view> visible(std::optional<std::string_view> value) noexcept {
    if (value && !is_visible_text(*value)) return std::nullopt;
    return value;
}

// The origin after its scheme must equal Host apart from ASCII case, port included: an origin on
// localhost:8080 fails against a Host of plain localhost. Testing one of the two for loopback is
// then enough.
bool same_origin_loopback(const AccessHeaders& headers) {
    auto origin = visible(headers.origin);
    auto host = visible(headers.host);
    if (!origin || !host) return false;
    constexpr std::string_view SCHEME = "http://";
    if (!origin->starts_with(SCHEME)) return false;
    std::string_view rest = origin->substr(SCHEME.size());
    if (rest.size() != host->size()) return false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (lower(rest[i]) != lower((*host)[i])) return false;
    }
    return is_loopback_host(rest);
}

bool bearer_matches(const Hash32& digest, std::optional<std::string_view> authorization) {
    auto value = visible(authorization);
    constexpr std::string_view PREFIX = "Bearer ";
    if (!value || !value->starts_with(PREFIX)) return false;
    // A token whose length operator_token_hash refuses gives no digest, and so no match.
    auto hashed = operator_token_hash(value->substr(PREFIX.size()));
    return hashed && same_digest(*hashed, digest);
}

}  // namespace

std::optional<AccessRefusal> authorize(const std::optional<Hash32>& token_digest, bool local_browser,
                                       const AccessHeaders& headers) {
    if (!token_digest && local_browser) {
        if (!same_origin_loopback(headers)) return UNTRUSTED_ORIGIN;
        return std::nullopt;
    }
    // Once a digest is set, local_browser no longer matters: a same-origin page needs the token
    // too.
    if (token_digest) {
        if (!bearer_matches(*token_digest, headers.authorization)) return AUTHENTICATION_REQUIRED;
        return std::nullopt;
    }
    return MANAGEMENT_DISABLED;
}

bool loopback_host_admits(std::optional<std::string_view> host) noexcept {
    return host && is_loopback_host(*host);
}

HostAllowList::HostAllowList(const std::vector<std::string>& names) {
    for (const auto& name : names) names_.push_back(lowered(name));
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool HostAllowList::admits(std::optional<std::string_view> host) {
    if (host) {
        std::string_view stripped = strip_port(*host);
        bool literal = stripped.size() == 9 && lowered(stripped) == "localhost";
        if (!literal && stripped.size() > 1 && stripped.front() == '[' && stripped.back() == ']') {
            literal = ipv6_is_loopback(stripped.substr(1, stripped.size() - 2)).has_value();
        }
        if (!literal && stripped.size() <= 15) literal = dotted_ipv4_first_octet(stripped).has_value();
        if (literal) return true;
        // Relies on the constructor having lowered and sorted the names.
        if (std::binary_search(names_.begin(), names_.end(), lowered(stripped))) return true;
    }
    // The atomic exchange returns false to one caller only, so concurrent refusals still print a
    // single line; a missing host shows as empty quotes.
    if (!refusal_logged_.exchange(true)) print_error_line(host_refusal_line(host.value_or("")));
    return false;
}

std::string host_refusal_line(std::string_view host) {
    std::string quoted = "\"";
    for (char c : host) {
        // Unsigned, because a negative char would pass the test for control bytes; bytes from 0x80
        // up are copied unchanged.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"') quoted += "\\\"";
        else if (c == '\\') quoted += "\\\\";
        else if (c == '\t') quoted += "\\t";
        else if (c == '\n') quoted += "\\n";
        else if (c == '\r') quoted += "\\r";
        else if (byte < 0x20 || byte == 0x7F) {
            char escaped[12];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return "refusing HTTP requests for host " + quoted +
           "; serve a host name with --http-host NAME (further refusals are not logged)";
}

}  // namespace ozra::adapters::operator_access
