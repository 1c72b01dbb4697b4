#pragma once
// Between the option addresses and the sockets the program binds.

#include <boost/asio/ip/tcp.hpp>

#include "adapters/consensus_network/peer_address.hpp"

namespace ozra::main {

boost::asio::ip::tcp::endpoint to_endpoint(const adapters::consensus_network::IpSocketAddress& address);
adapters::consensus_network::IpSocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ozra::main
