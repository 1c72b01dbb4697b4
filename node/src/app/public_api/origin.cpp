/*
 * Decides by byte comparison which Origin values the wallet routes accept. One function tests the
 * form of the configured hosted origin, the other tests a request's value against that origin and
 * the loopback prefixes.
 */
#include "app/public_api/origin.hpp"

#include <array>

namespace ozra::app::public_api {

namespace {

// The closing colon belongs to each prefix: without it, a longer host name that merely begins with
// "localhost" would match too.
constexpr std::array<std::string_view, 3> LOOPBACK_PREFIXES = {"http://127.0.0.1:", "http://localhost:",
                                                                "http://[::1]:"};

bool header_text(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

}  // namespace

Status check_hosted_wallet_origin(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    const auto refuse = [&] {
        return fail("hosted wallet origin must be https:// and a lower-case host name without port or path, not " +
                    std::string(origin));
    };
    if (!origin.starts_with(scheme)) return refuse();
    const std::string_view host = origin.substr(scheme.size());
    // Refuses a bare scheme as well, since the host is then empty and front() and back() must not
    // be called on it.
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return refuse();
    for (const char c : host) {
        // Leaving out ':', '/' and '@' is what rules out a port, a path and a user part.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!allowed) return refuse();
    }
    return {};
}

bool allowed_wallet_origin(std::string_view origin, std::string_view hosted_origin) {
    if (origin.empty() || !header_text(origin)) return false;
    if (origin.size() == hosted_origin.size() && origin == hosted_origin) return true;
    for (const std::string_view prefix : LOOPBACK_PREFIXES) {
        if (origin.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace ozra::app::public_api
