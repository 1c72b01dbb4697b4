#pragma once
// What every task of the P2P service shares: the node, the relay channel, the
// peer book, the advertised address, the durations of the service and the
// budget of unfinished lines. Copies
// share the same node, channel, book and address.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapters/consensus_network/connection_rules.hpp"
#include "adapters/consensus_network/line_budget.hpp"
#include "adapters/consensus_network/line_io.hpp"
#include "adapters/consensus_network/peer_address.hpp"
#include "adapters/consensus_network/peer_registry.hpp"
#include "adapters/consensus_network/relay_cut.hpp"
#include "adapters/consensus_network/relayed_envelope.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/runtime/broadcast.hpp"
#include "app/runtime/watch.hpp"

namespace ozra::app::network_service {

using adapters::consensus_network::RelayedEnvelope;
using adapters::consensus_network::SharedEnvelope;
using RelaySender = runtime::BroadcastSender<RelayedEnvelope>;
using RelayReceiver = runtime::BroadcastReceiver<RelayedEnvelope>;
using ShutdownReceiver = runtime::WatchReceiver<bool>;

using ResolvedHost = Outcome<std::vector<boost::asio::ip::tcp::endpoint>>;
// Resolves a host name and port and hands the addresses, or the resolver's
// error, to `done`, from any thread. The caller's limit does not wait for a
// resolution that never ends: its result is dropped whenever it comes.
using HostResolver = std::function<void(const boost::asio::any_io_executor& executor, const std::string& host,
                                        const std::string& port, std::function<void(ResolvedHost)> done)>;

// Every duration of the service, and the resolver that `resolve_timeout`
// limits; the defaults are the node's (the system resolver), tests shorten
// them or answer host names themselves.
struct NetworkTimings {
    adapters::consensus_network::ReadTimeouts read{};
    std::chrono::milliseconds hello_period = adapters::consensus_network::hello_period;
    std::chrono::milliseconds write_piece = adapters::consensus_network::write_piece_timeout;
    std::chrono::milliseconds outbound_retry{5000};
    std::chrono::milliseconds resolve_timeout{10000};
    HostResolver resolver{};  // the system resolver when empty
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds accept_error_pause{100};
};

struct NetworkContext {
    node_tasks::SharedNode node;
    RelaySender relay;
    adapters::consensus_network::PeerRegistry registry;
    adapters::consensus_network::P2pAdvertisement advertisement;
    NetworkTimings timings;
    // The memory of every connection's unfinished line; none counts nothing.
    std::shared_ptr<adapters::consensus_network::LineBudget> line_budget;
};

// Whole seconds of the wall clock, 0 before 1970.
std::uint64_t unix_now();

}  // namespace ozra::app::network_service
