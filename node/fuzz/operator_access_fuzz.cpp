// The checks in front of the operator listener's routes: the request's host
// (Host header, else the authority of an absolute-form target), the loopback
// Host guard, the allow-list guard of other listeners, and `authorize` with a
// token digest, with same-origin pages, or with neither.
//
// Input: a choice byte, then length-prefixed pieces (Host, target, Origin,
// Authorization, a token), each header present or not by a bit of the choice
// byte. Every answer is checked against a model written here from the rules:
// its own IPv6 and dotted-IPv4 readers, its own port cut, and SHA-256 of the
// domain tag and the token through OpenSSL. Beside the fuzzer's bytes it
// builds valid requests from the same choices (a loopback host in one of its
// spellings with a port or not, its Origin in another letter case, a token of
// 32 to 1,024 bytes with its digest) and checks that they are admitted, so a
// check that refuses everything fails here; the refusal line's quoted host
// must read back as the host.
//
// Coverage: node/src/adapters/operator_access/host_rules.cpp
// Coverage: node/src/adapters/operator_access/access.cpp
// Coverage: node/src/adapters/operator_access/operator_token.cpp

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/operator_access/access.hpp"
#include "adapters/operator_access/host_rules.hpp"
#include "adapters/operator_access/operator_token.hpp"
#include "fuzz_input.hpp"
#include "address_model.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
namespace oa = ozra::adapters::operator_access;

using fuzz::Address;
using fuzz::hex_value;
using fuzz::model_ipv4;
using fuzz::model_ipv6;

bool model_visible(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
    }
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view model_strip_port(std::string_view host) {
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return host;
    for (char c : host.substr(colon + 1))
        if (c < '0' || c > '9') return host;
    return host.substr(0, colon);
}

bool is_ipv6_loopback(const Address& a) {
    for (int i = 0; i < 15; ++i)
        if (a[i] != 0) return false;
    return a[15] == 1;
}

bool bracketed(std::string_view text) { return text.size() > 1 && text.front() == '[' && text.back() == ']'; }

bool model_loopback(std::string_view host) {
    const std::string_view text = model_strip_port(host);
    if (text.empty()) return false;
    if (same_ignoring_case(text, "localhost")) return true;
    if (bracketed(text)) {
        const auto address = model_ipv6(text.substr(1, text.size() - 2));
        return address && is_ipv6_loopback(*address);
    }
    if (text.size() > 15) return false;
    const auto v4 = model_ipv4(text);
    return v4 && (*v4)[0] == 127;
}

const std::vector<std::string> ALLOWED_NAMES = {"nodebox", "Example.ORG", "example.org", "x"};

bool model_allow_list(std::optional<std::string_view> host) {
    if (!host) return false;
    const std::string_view text = model_strip_port(*host);
    if (same_ignoring_case(text, "localhost")) return true;
    if (bracketed(text) && model_ipv6(text.substr(1, text.size() - 2))) return true;
    if (text.size() <= 15 && model_ipv4(text)) return true;
    for (const auto& name : ALLOWED_NAMES)
        if (same_ignoring_case(text, name)) return true;
    return false;
}

Hash32 model_digest(std::string_view token) {
    std::string bytes = "OZRA-OPERATOR-TOKEN-v1";
    bytes += token;
    Hash32 out{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::optional<oa::AccessRefusal> model_authorize(const std::optional<Hash32>& digest, bool local_browser,
                                                 const oa::AccessHeaders& h) {
    const auto visible = [](std::optional<std::string_view> v) {
        return v && model_visible(*v) ? v : std::nullopt;
    };
    if (!digest && local_browser) {
        const auto origin = visible(h.origin);
        const auto host = visible(h.host);
        if (!origin || !host || !origin->starts_with("http://")) return oa::UNTRUSTED_ORIGIN;
        const std::string_view rest = origin->substr(7);
        if (!same_ignoring_case(rest, *host) || !model_loopback(rest)) return oa::UNTRUSTED_ORIGIN;
        return std::nullopt;
    }
    if (digest) {
        const auto value = visible(h.authorization);
        if (!value || value->size() < 7 || !value->starts_with("Bearer ")) return oa::AUTHENTICATION_REQUIRED;
        const std::string_view token = value->substr(7);
        if (token.size() < 32 || token.size() > 1024 || model_digest(token) != *digest)
            return oa::AUTHENTICATION_REQUIRED;
        return std::nullopt;
    }
    return oa::MANAGEMENT_DISABLED;
}

// The quoted host of a refusal line read back: \" \\ \t \n \r and \u{hex}.
std::optional<std::string> unquote(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '"') return std::nullopt;
        if (quoted[i] != '\\') {
            out += quoted[i];
            continue;
        }
        if (++i == quoted.size()) return std::nullopt;
        switch (quoted[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'u': {
            const auto close = quoted.find('}', i);
            if (quoted.substr(i, 2) != "u{" || close == std::string_view::npos) return std::nullopt;
            unsigned value = 0;
            for (char c : quoted.substr(i + 2, close - i - 2)) {
                if (hex_value(c) < 0) return std::nullopt;
                value = value * 16 + static_cast<unsigned>(hex_value(c));
            }
            if (value > 0xFF) return std::nullopt;
            out += static_cast<char>(value);
            i = close;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

void check_refusal_line(std::string_view host) {
    const std::string line = oa::host_refusal_line(host);
    constexpr std::string_view HEAD = "refusing HTTP requests for host ";
    constexpr std::string_view TAIL = "; serve a host name with --http-host NAME (further refusals are not logged)";
    fuzz::expect(line.starts_with(HEAD) && line.ends_with(TAIL));
    const auto back = unquote(std::string_view(line).substr(HEAD.size(), line.size() - HEAD.size() - TAIL.size()));
    fuzz::expect(back && *back == host);
}

// Spellings of the loopback interface, with room for the input's letters.
std::string loopback_spelling(fuzz::FuzzInput& in) {
    static const char* const V6[] = {"::1", "0:0:0:0:0:0:0:1", "0::1", "0000:0000::0001", "::0:0:1", "::0.0.0.1",
                                     "0:0:0:0:0::1", "::0000:1"};
    std::string host;
    switch (in.byte() % 3) {
    case 0: host = "localhost"; break;
    case 1: {
        host = "127";
        for (int i = 0; i < 3; ++i) host += "." + std::to_string(in.byte());
        break;
    }
    default: host = std::string("[") + V6[in.byte() % 8] + "]"; break;
    }
    // No port, an empty one, or digits.
    const std::uint8_t port = in.byte();
    if (port & 1) host += ":";
    if ((port & 3) == 3) host += std::to_string(in.u16());
    return host;
}

std::string flip_case(std::string text, std::uint32_t bits) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char& c = text[i];
        if (!((bits >> (i % 32)) & 1)) continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
}

oa::HostAllowList& allow_list() {
    static oa::HostAllowList list(ALLOWED_NAMES);
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t choice = in.byte();
    const auto piece = [&] { return in.take(in.u16() % 1100); };
    const std::string_view host_text = piece();
    const std::string_view target = piece();
    const std::string_view origin_text = piece();
    const std::string_view authorization_text = piece();
    const std::string_view token = piece();
    const std::optional<std::string_view> host_header =
        choice & 1 ? std::optional<std::string_view>(host_text) : std::nullopt;

    // The request's host.
    const auto host = oa::request_host(host_header, target);
    if (host_header && model_visible(*host_header)) {
        fuzz::expect(host && *host == *host_header);
    } else if (host) {
        fuzz::expect(!target.starts_with("/") && target.find("://") != std::string_view::npos);
        fuzz::expect(!host->empty() && host->find_first_of("/?#@") == std::string_view::npos);
        fuzz::expect(target.find(*host) != std::string_view::npos);
    }
    fuzz::expect(oa::strip_port(host_text) == model_strip_port(host_text));
    fuzz::expect(oa::is_loopback_host(host_text) == model_loopback(host_text));
    fuzz::expect(oa::loopback_host_admits(host) == (host && model_loopback(*host)));
    fuzz::expect(allow_list().admits(host) == model_allow_list(host));
    if (choice & 32) check_refusal_line(host_text);

    // authorize, as the request came.
    const oa::AccessHeaders headers{choice & 2 ? std::optional<std::string_view>(origin_text) : std::nullopt,
                                    host_header,
                                    choice & 4 ? std::optional<std::string_view>(authorization_text) : std::nullopt};
    const auto token_digest = oa::operator_token_hash(token);
    fuzz::expect(token_digest.has_value() == (token.size() >= 32 && token.size() <= 1024));
    if (token_digest) fuzz::expect(*token_digest == model_digest(token));
    const std::optional<Hash32> digest = choice & 8 ? std::optional<Hash32>(model_digest(token)) : std::nullopt;
    const bool local_browser = choice & 16;
    fuzz::expect(oa::authorize(digest, local_browser, headers) == model_authorize(digest, local_browser, headers));

    // Valid requests made from the same choices are admitted.
    const std::string loopback = loopback_spelling(in);
    fuzz::expect(oa::is_loopback_host(loopback) && oa::loopback_host_admits(loopback));
    fuzz::expect(allow_list().admits(loopback));
    const std::string same_origin = "http://" + flip_case(loopback, in.u32());
    fuzz::expect(!oa::authorize(std::nullopt, true, {same_origin, loopback, std::nullopt}));
    fuzz::expect(oa::authorize(std::nullopt, false, {same_origin, loopback, std::nullopt}) == oa::MANAGEMENT_DISABLED);
    std::string secret(32 + in.u16() % 993, 'k');
    for (std::size_t i = 0; i < secret.size() && !in.empty(); ++i) secret[i] = static_cast<char>(0x21 + in.byte() % 94);
    const Hash32 secret_digest = model_digest(secret);
    fuzz::expect(!oa::authorize(secret_digest, choice & 64, {std::nullopt, std::nullopt, "Bearer " + secret}));
    std::string wrong = secret;
    wrong[in.byte() % wrong.size()] ^= 1;
    fuzz::expect(oa::authorize(secret_digest, false, {same_origin, loopback, "Bearer " + wrong}) ==
                 oa::AUTHENTICATION_REQUIRED);
    return 0;
}
