/*
 * Converts between the program's own socket addresses and Boost.Asio TCP endpoints, in both
 * directions. Address bytes are copied in the same order: four for IPv4, at the front of the
 * shared array, and sixteen for IPv6.
 */
#include "main/endpoints.hpp"

#include <algorithm>

namespace ozra::main {

namespace ip = boost::asio::ip;

ip::tcp::endpoint to_endpoint(const adapters::consensus_network::IpSocketAddress& address) {
    if (!address.ip.v6) {
        ip::address_v4::bytes_type bytes{};
        std::copy_n(address.ip.bytes.begin(), 4, bytes.begin());
        return {ip::address_v4(bytes), address.port};
    }
    ip::address_v6::bytes_type bytes{};
    std::copy_n(address.ip.bytes.begin(), 16, bytes.begin());
    return {ip::address_v6(bytes, address.ip.scope_id), address.port};
}

adapters::consensus_network::IpSocketAddress from_endpoint(const ip::tcp::endpoint& endpoint) {
    // The IPv4 branch sets neither v6 nor scope_id and relies on the values they have here.
    adapters::consensus_network::IpSocketAddress out;
    out.port = endpoint.port();
    const ip::address address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.ip.bytes.begin());
    } else {
        const ip::address_v6 v6 = address.to_v6();
        const auto bytes = v6.to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.ip.bytes.begin());
        out.ip.v6 = true;
        out.ip.scope_id = static_cast<std::uint32_t>(v6.scope_id());
    }
    return out;
}

}  // namespace ozra::main
