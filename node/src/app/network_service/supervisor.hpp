#pragma once
// The one task that owns the P2P listener: it keeps an outbound loop per
// target, carries out the peer book's connect and disconnect commands, admits
// accepted connections through the inbound limiter and runs each admitted one
// as a task of its own, and at the stop aborts and awaits its outbound loops.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapters/consensus_network/inbound_limiter.hpp"
#include "app/network_service/context.hpp"
#include "app/runtime/queue.hpp"

namespace ozra::app::network_service {

using CommandReceiver = runtime::QueueReceiver<adapters::consensus_network::PeerCommand>;

// Returns once the stop flag turned true (or its sender is gone) and every
// outbound loop has ended; inbound connections end through their own watch.
boost::asio::awaitable<void> run_supervisor(boost::asio::ip::tcp::acceptor listener,
                                            std::vector<adapters::consensus_network::PeerAddress> initial_targets,
                                            NetworkContext context, CommandReceiver commands,
                                            ShutdownReceiver shutdown,
                                            std::shared_ptr<adapters::consensus_network::InboundLimiter> limiter);

}  // namespace ozra::app::network_service
