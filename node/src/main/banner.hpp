#pragma once
// The five lines the node prints once its listeners are bound. The desktop
// shell treats the node as ready when the operator API line arrives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_network/peer_address.hpp"

namespace ozra::main {

struct BannerFacts {
    std::string_view network_display_name;
    adapters::consensus_network::IpSocketAddress operator_address;
    bool operator_token = false;
    bool local_browser = false;
    adapters::consensus_network::IpSocketAddress p2p_address;
};

// The first four lines.
std::vector<std::string> banner_head(const BannerFacts& facts);
// The fifth line.
std::string public_wallet_line(const std::optional<adapters::consensus_network::IpSocketAddress>& address);

}  // namespace ozra::main
