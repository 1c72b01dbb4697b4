/*
 * Turns typed or received peer addresses into one canonical text and judges IP addresses by their
 * range. Input is trimmed and tried as an IP socket address, which is printed again from its
 * bytes; what does not parse is checked as a host name and lowercased. Peer addresses are then
 * compared by that text alone. The range check looks inside IPv6 forms that carry an IPv4 address,
 * so both spellings get the same answer. The advertised address sits behind a lock shared by the
 * copies of its handle.
 */
#include "adapters/consensus_network/peer_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>

namespace ozra::adapters::consensus_network {

namespace {

constexpr std::string_view parse_error = "use host:port or IP:port, for example node.example:9444";

// Digits only, and the value must fit 16 bits: 65535 passes, 65536 fails as out of range. Port 0
// passes here, and the host name path refuses it itself.
bool parse_port(std::string_view text, std::uint16_t& out) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space at either end: the ASCII blanks, U+0085, U+00A0 and the
// spaces of the U+1680 and U+2000 blocks, U+3000.
std::size_t leading_space(std::string_view s) {
    // Plain char may be signed, and a negative value would never equal 0xC2 and the like.
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    if (is_ascii_space(u(0))) return 1;
    if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
    if (s.size() >= 3 && u(0) == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;
    // In UTF-8 the third bytes 0x80 to 0x8A are U+2000 to U+200A; the other three are U+2028,
    // U+2029 and U+202F.
    if (s.size() >= 3 && u(0) == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
        return 3;
    if (s.size() >= 3 && u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;
    if (s.size() >= 3 && u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;
    return 0;
}

// Tries the last one, two and three bytes, and accepts a suffix only when one space fills it
// exactly. U+3000 at the end is found at n = 3, as its last one or two bytes alone match nothing.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

bool in_v4_refused(const std::array<std::uint8_t, 16>& b) {
    const std::uint8_t a = b[0], s = b[1], t = b[2];
    return a == 0 || a == 10 || (a == 100 && s >= 64 && s <= 127) || a == 127 || (a == 169 && s == 254) ||
           (a == 172 && s >= 16 && s <= 31) || (a == 192 && s == 0 && t == 0) || (a == 192 && s == 0 && t == 2) ||
           (a == 192 && s == 88 && t == 99) || (a == 192 && s == 168) || (a == 198 && (s == 18 || s == 19)) ||
           (a == 198 && s == 51 && t == 100) || (a == 203 && s == 0 && t == 113) || a >= 224;
}

}  // namespace

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

// The mapped form is ten zero bytes, two of 0xff, then the IPv4 address. The result starts afresh
// with no scope and zeros in the unused bytes, so it equals the same address parsed as IPv4.
IpAddress IpAddress::unmapped() const {
    if (!v6) return *this;
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return *this;
    if (bytes[10] != 0xff || bytes[11] != 0xff) return *this;
    return v4_of(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
    // The IPv6 length also has room for any IPv4 text. The scope is left out here;
    // IpSocketAddress::to_string adds it.
    char buffer[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IpSocketAddress> IpSocketAddress::parse(std::string_view text) {
    // inet_pton reads up to the first NUL: "192.0.2.1\0evil:9444" would read
    // as the address before it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    IpSocketAddress out;
    // inet_pton needs a NUL-terminated string, which a view into the text is not.
    std::string host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The bracket must be followed by a colon: "[::1]" alone is refused, while "[::1]:" gets
        // through to fail on its empty port.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        std::string_view inside = text.substr(1, close - 1);
        port = text.substr(close + 2);
        // inet_pton takes no scope, so it is cut off first. Interface names such as "%eth0" are
        // refused, as is a number over 32 bits.
        if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
            const std::string_view scope = inside.substr(percent + 1);
            if (scope.empty()) return std::nullopt;
            for (char c : scope)
                if (c < '0' || c > '9') return std::nullopt;
            const auto r = std::from_chars(scope.data(), scope.data() + scope.size(), out.ip.scope_id);
            if (r.ec != std::errc{}) return std::nullopt;
            inside = inside.substr(0, percent);
        }
        host.assign(inside);
        out.ip.v6 = true;
        if (inet_pton(AF_INET6, host.c_str(), out.ip.bytes.data()) != 1) return std::nullopt;
    } else {
        // With the first colon as the separator, unbracketed IPv6 fails: "::1:9444" leaves an
        // empty host.
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host.assign(text.substr(0, colon));
        port = text.substr(colon + 1);
        if (inet_pton(AF_INET, host.c_str(), out.ip.bytes.data()) != 1) return std::nullopt;
    }
    if (!parse_port(port, out.port)) return std::nullopt;
    return out;
}

std::string IpSocketAddress::to_string() const {
    if (!ip.v6) return ip.to_string() + ":" + std::to_string(port);
    std::string out = "[" + ip.to_string();
    if (ip.scope_id != 0) out += "%" + std::to_string(ip.scope_id);
    return out + "]:" + std::to_string(port);
}

std::array<std::uint8_t, 5> netgroup_of(const IpAddress& ip) {
    const IpAddress plain = ip.unmapped();
    if (!plain.v6) return {4, plain.bytes[0], plain.bytes[1], 0, 0};
    return {6, plain.bytes[0], plain.bytes[1], plain.bytes[2], plain.bytes[3]};
}

Outcome<PeerAddress> PeerAddress::from_str(std::string_view input) {
    const std::string_view text = trim(input);
    // Printing the parsed value makes spellings equal: "[0:0:0:0:0:0:0:1]:09444" becomes
    // "[::1]:9444".
    if (auto ip = IpSocketAddress::parse(text)) return PeerAddress(ip->to_string());
    // An earlier colon stays in the host, where the character check refuses it.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string(parse_error));
    const std::string_view host = text.substr(0, colon);
    // 253 characters is the longest DNS name in text form.
    if (host.empty() || host.size() > 253) return fail(std::string(parse_error));
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return fail(std::string(parse_error));
    }
    std::uint16_t port = 0;
    if (!parse_port(text.substr(colon + 1), port) || port == 0) return fail(std::string(parse_error));
    // DNS names ignore case but the comparison of peer addresses does not, so case is removed
    // here.
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return PeerAddress(std::move(lowered));
}

PeerAddress PeerAddress::from(const IpSocketAddress& address) { return PeerAddress(address.to_string()); }

// The forms that embed an IPv4 address come first and are decided by that address; the IPv6 ranges
// are tested only after them.
bool ip_is_publicly_discoverable(const IpAddress& ip) {
    if (!ip.v6) return !in_v4_refused(ip.bytes);
    const auto& b = ip.bytes;
    auto zero = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    auto judge = [&](int first) { return !in_v4_refused({b[first], b[first + 1], b[first + 2], b[first + 3]}); };
    if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return judge(12);
    if (b[0] == 0x20 && b[1] == 0x02) return judge(2);
    // The NAT64 prefix 64:ff9b::/96, with the IPv4 address in the last four bytes.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return judge(12);
    if (zero(0, 12)) return judge(12);
    // From here on: multicast, link-local (fe80::/10), unique local (fc00::/7), Teredo and
    // documentation addresses.
    if (b[0] == 0xff) return false;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
    if ((b[0] & 0xfe) == 0xfc) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
    return true;
}

bool is_own_endpoint(const std::optional<PeerAddress>& advertised, const std::optional<std::string>& listen_addr) {
    if (!advertised || !listen_addr || advertised->text() != *listen_addr) return false;
    if (auto ip = advertised->ip_socket_address()) {
        if (ip->ip.bytes == std::array<std::uint8_t, 16>{}) return false;
    }
    return true;
}

P2pAdvertisement::P2pAdvertisement(std::optional<PeerAddress> value) : shared_(std::make_shared<Shared>()) {
    shared_->value = std::move(value);
}

std::optional<PeerAddress> P2pAdvertisement::get() const {
    std::shared_lock lock(shared_->lock);
    return shared_->value;
}

void P2pAdvertisement::set(std::optional<PeerAddress> value) {
    // Declared outside the locked block so that the old value is destroyed after the lock is
    // released.
    std::optional<PeerAddress> old;
    {
        std::unique_lock lock(shared_->lock);
        old = std::exchange(shared_->value, std::move(value));
    }
}

}  // namespace ozra::adapters::consensus_network
