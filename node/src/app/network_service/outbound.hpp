#pragma once
// One outbound target kept connected: resolve, connect, make sure no other
// target holds the same remote node, run the connection, note the outcome on
// the target and try again after the retry pause, for as long as the node
// runs, the target is wanted and it is not this node itself.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/network_service/context.hpp"

namespace ozra::app::network_service {

// The connected stream, or the last error: "the host has no addresses" when
// the name gave none, "timed out" when resolving or connecting took too long.
boost::asio::awaitable<Outcome<boost::asio::ip::tcp::socket>> connect_peer(
    const adapters::consensus_network::PeerAddress& target, const NetworkTimings& timings);

// Ends by itself when a discovered target had its one attempt, when the target
// turned out to be this node, or when the service stops.
boost::asio::awaitable<void> run_outbound_peer(NetworkContext context, adapters::consensus_network::PeerAddress target,
                                               ShutdownReceiver shutdown);

// The IP socket address of an endpoint.
adapters::consensus_network::IpSocketAddress socket_address_of(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ozra::app::network_service
