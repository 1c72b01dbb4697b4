#pragma once
// One established connection to another node, inbound or outbound, from our
// first Hello to its end: the peer's lines within their deadlines and size
// limits, the checks of every Hello it sends, the dispatch of its envelopes,
// the forwarding of everything published on the relay channel and our Hello
// again every period. Prints nothing; the caller records the outcome.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapters/consensus_network/inbound_limiter.hpp"
#include "adapters/consensus_p2p/envelope.hpp"
#include "app/network_service/context.hpp"

namespace ozra::app::network_service {

// Present for an accepted connection.
struct InboundSide {
    adapters::consensus_network::IpSocketAddress remote;
    adapters::consensus_network::SessionActivity activity;
};

// Success: the peer closed between lines, the service stopped or the relay
// channel closed. An error says why the connection ended otherwise.
boost::asio::awaitable<Status> run_connection(NetworkContext context, boost::asio::ip::tcp::socket stream,
                                              std::string session_key, std::optional<InboundSide> inbound,
                                              RelayReceiver relay_receiver, ShutdownReceiver shutdown);

// Our Hello for this connection, with the active tip read under the node mutex.
boost::asio::awaitable<adapters::consensus_p2p::Hello> build_hello(const NetworkContext& context,
                                                                   const std::string& session_key,
                                                                   std::uint64_t nonce);

}  // namespace ozra::app::network_service
