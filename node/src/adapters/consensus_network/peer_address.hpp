#pragma once
// The names by which peers are dialled, saved, listed and advertised, and the
// judgement of which addresses learned from other peers may be dialled.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ozra::adapters::consensus_network {

// An IPv4 or IPv6 address; an IPv4 address keeps its four bytes in `bytes[0..4)`.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    std::uint32_t scope_id = 0;  // IPv6 only

    static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // The IPv4 address an IPv4-mapped IPv6 address carries, or the address itself.
    IpAddress unmapped() const;
    std::string to_string() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpSocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    // a.b.c.d:port or [v6]:port with an optional numeric scope; no port check.
    static std::optional<IpSocketAddress> parse(std::string_view text);
    // IPv4-mapped IPv6 becomes the IPv4 address with the same port.
    IpSocketAddress canonical() const { return {ip.unmapped(), port}; }
    std::string to_string() const;
    friend bool operator==(const IpSocketAddress&, const IpSocketAddress&) = default;
};

// The /16 of IPv4 and the /32 of IPv6, tagged by family, so that families never match.
std::array<std::uint8_t, 5> netgroup_of(const IpAddress& ip);

class PeerAddress {
public:
    static Outcome<PeerAddress> from_str(std::string_view text);
    static PeerAddress from(const IpSocketAddress& address);

    const std::string& text() const { return text_; }
    // Set when the text is the canonical form of an IP socket address.
    std::optional<IpSocketAddress> ip_socket_address() const { return IpSocketAddress::parse(text_); }

    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
    friend std::strong_ordering operator<=>(const PeerAddress& a, const PeerAddress& b) {
        return a.text_.compare(b.text_) <=> 0;
    }

private:
    explicit PeerAddress(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

bool ip_is_publicly_discoverable(const IpAddress& ip);

// Whether a received Hello's `listen_addr` names this node.
bool is_own_endpoint(const std::optional<PeerAddress>& advertised, const std::optional<std::string>& listen_addr);

// The address this node puts in its Hellos; every copy of the handle shares it.
class P2pAdvertisement {
public:
    explicit P2pAdvertisement(std::optional<PeerAddress> value);
    std::optional<PeerAddress> get() const;
    void set(std::optional<PeerAddress> value);

private:
    struct Shared {
        mutable std::shared_mutex lock;
        std::optional<PeerAddress> value;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace ozra::adapters::consensus_network
