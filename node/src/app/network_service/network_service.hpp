#pragma once
// The running P2P service of the node and the one way to start it.
//
//     auto service = NetworkService::start(runtime.executor(), settings, node, news, relay_sender);
//     service->local_address();            // the bound listener, as the system reports it
//     service->add_peer(address);          // saved to peers.json, then dialled
//     service->remove_peer(address);       // saved, its loop stopped and its session dropped
//     service->registry().connected();     // the peer book for status pages
//     co_await service->stop();            // ordered stop; returns once the supervisor ended
//
// `start` binds the listener, fills the peer book (the `--peer` targets as
// "startup", then the entries of peers.json not yet present as "added") and
// starts the supervisor on the runtime, and the relay of the node's news
// (`news`, subscribed by the caller before anything it wants relayed can
// happen) onto the relay sender, which the service's connections forward.
// Dropping the handle without `stop` closes the stop flag, which the
// supervisor, the news relay and every connection take as a stop too, but
// nothing waits for them.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapters/consensus_network/inbound_limiter.hpp"
#include "adapters/consensus_network/peer_address.hpp"
#include "adapters/consensus_network/peer_registry.hpp"
#include "base/siphash.hpp"
#include "app/consensus_node/node_news.hpp"
#include "app/network_service/context.hpp"
#include "app/runtime/task.hpp"
#include "app/runtime/watch.hpp"

namespace ozra::app::network_service {

struct ServiceSettings {
    boost::asio::ip::tcp::endpoint listen;
    // The address our Hellos carry; none on a loopback listener.
    std::optional<adapters::consensus_network::PeerAddress> advertised;
    std::vector<adapters::consensus_network::PeerAddress> startup_peers;
    // peers.json: read at start, written when the operator adds or removes a peer.
    std::optional<std::filesystem::path> saved_peers;
    NetworkTimings timings{};
    // The inbound limiter's netgroup key; drawn from the system random source when absent.
    std::optional<SipKey> limiter_key;
    // Bytes that the unfinished lines of all connections may hold together.
    std::size_t line_budget = adapters::consensus_network::unfinished_line_budget;
};

class NetworkService {
public:
    // Errors: "binding P2P listener on {}", "reading P2P listener address",
    // or those of reading peers.json.
    static Outcome<NetworkService> start(const boost::asio::any_io_executor& executor, ServiceSettings settings,
                                         node_tasks::SharedNode node, consensus_node::NewsReceiver news,
                                         RelaySender relay);

    NetworkService(NetworkService&&) noexcept = default;
    NetworkService& operator=(NetworkService&&) noexcept = default;

    const boost::asio::ip::tcp::endpoint& local_address() const { return local_address_; }
    adapters::consensus_network::PeerRegistry& registry() { return registry_; }
    const adapters::consensus_network::P2pAdvertisement& advertisement() const { return advertisement_; }
    const RelaySender& relay() const { return relay_; }
    const std::shared_ptr<adapters::consensus_network::InboundLimiter>& limiter() const { return limiter_; }
    const std::shared_ptr<adapters::consensus_network::LineBudget>& line_budget() const { return line_budget_; }

    Status add_peer(const adapters::consensus_network::PeerAddress& address) { return registry_.add_target(address); }
    Status remove_peer(const adapters::consensus_network::PeerAddress& address) {
        return registry_.remove_target(address);
    }

    // Sets the stop flag and waits for the supervisor and the news relay: the
    // outbound loops are aborted and awaited; inbound connections end at
    // their next round.
    boost::asio::awaitable<void> stop();
    const runtime::TaskHandle& supervisor() const { return supervisor_; }

private:
    NetworkService(runtime::WatchSender<bool> shutdown, RelaySender relay,
                   adapters::consensus_network::PeerRegistry registry,
                   adapters::consensus_network::P2pAdvertisement advertisement,
                   std::shared_ptr<adapters::consensus_network::InboundLimiter> limiter,
                   std::shared_ptr<adapters::consensus_network::LineBudget> line_budget, runtime::TaskHandle supervisor,
                   runtime::TaskHandle news_relay, boost::asio::ip::tcp::endpoint local_address)
        : shutdown_(std::move(shutdown)),
          relay_(std::move(relay)),
          registry_(std::move(registry)),
          advertisement_(std::move(advertisement)),
          limiter_(std::move(limiter)),
          line_budget_(std::move(line_budget)),
          supervisor_(std::move(supervisor)),
          news_relay_(std::move(news_relay)),
          local_address_(local_address) {}

    runtime::WatchSender<bool> shutdown_;
    RelaySender relay_;
    adapters::consensus_network::PeerRegistry registry_;
    adapters::consensus_network::P2pAdvertisement advertisement_;
    std::shared_ptr<adapters::consensus_network::InboundLimiter> limiter_;
    std::shared_ptr<adapters::consensus_network::LineBudget> line_budget_;
    runtime::TaskHandle supervisor_;
    runtime::TaskHandle news_relay_;
    boost::asio::ip::tcp::endpoint local_address_;
};

}  // namespace ozra::app::network_service
