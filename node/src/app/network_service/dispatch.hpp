#pragma once
// What one received envelope does: the peer's best block noted in the peer
// book, the envelope applied to the node through the connection's session
// under the node mutex, what it made new published to every connection (a new
// tip as an inventory, newly pooled items of the received kind), the inbound
// limiter told of the activity, and the session's replies written back.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapters/consensus_network/inbound_limiter.hpp"
#include "adapters/consensus_peer/session.hpp"
#include "app/network_service/context.hpp"

namespace ozra::app::network_service {

using adapters::consensus_peer::PeerSession;
using adapters::consensus_peer::Replies;

// The connection's parts the dispatch works with.
struct DispatchTarget {
    NetworkContext& context;
    boost::asio::ip::tcp::socket& socket;
    const std::string& session_key;
    const adapters::consensus_network::SessionActivity* activity;  // inbound only
    // Shared with the blocking pool, where a block import may outlive an
    // aborted connection task.
    std::shared_ptr<PeerSession> session;
};

boost::asio::awaitable<Status> dispatch_envelope(DispatchTarget target, adapters::consensus_p2p::Envelope envelope);

}  // namespace ozra::app::network_service
