/*
 * Starts the service in one synchronous pass and stops it from a coroutine. The listener is bound
 * and the saved peers are read before anything is spawned, so a failed start leaves no task
 * behind. The supervisor then takes over the listener, the first peers and the command queue,
 * while a second task relays the node's news. Both tasks subscribe to one stop flag, which the
 * returned handle owns and `stop` sets.
 */
#include "app/network_service/network_service.hpp"

#include <sstream>
#include <utility>

#include "adapters/consensus_network/saved_peers.hpp"
#include "app/network_service/news_relay.hpp"
#include "app/network_service/socket_errors.hpp"
#include "app/network_service/supervisor.hpp"
#include "app/runtime/queue.hpp"

namespace ozra::app::network_service {

namespace asio = boost::asio;
namespace net = adapters::consensus_network;
using asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

}  // namespace

Outcome<NetworkService> NetworkService::start(const asio::any_io_executor& executor, ServiceSettings settings,
                                              node_tasks::SharedNode node, consensus_node::NewsReceiver news,
                                              RelaySender relay) {
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    const auto bind_context = "binding P2P listener on " + endpoint_text(settings.listen);
    listener.open(settings.listen.protocol(), ec);
    // Each step runs only while the code is still clear, so the first failure is the one reported.
    // The reuse option has to be set before the bind to affect it.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(settings.listen, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Unexpected<Error>{os_error_of(ec).context(bind_context)};
    // Read back because a requested port of 0 lets the system choose one, and read now because the
    // listener moves into the supervisor below.
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return Unexpected<Error>{os_error_of(ec).context("reading P2P listener address")};

    runtime::WatchSender<bool> shutdown(false);
    net::PeerRegistry registry;
    registry.set_saved_peers_path(settings.saved_peers);
    std::vector<net::PeerAddress> saved;
    if (settings.saved_peers) saved = OZRA_TRY(net::load_added_peers(*settings.saved_peers));
    registry.load_targets(settings.startup_peers, saved);

    // The sending end goes into the registry and the receiving end to the supervisor.
    auto [command_sender, command_receiver] = runtime::unbounded_queue<net::PeerCommand>();
    registry.set_command_sender(
        [sender = std::move(command_sender)](net::PeerCommand command) mutable { return sender.send(std::move(command)); });

    std::vector<net::PeerAddress> initial;
    // A target whose text doesn't parse as an address stays in the registry but isn't among the
    // supervisor's first peers.
    for (const net::PeerTarget& target : registry.targets()) {
        if (auto address = net::PeerAddress::from_str(target.address.text())) initial.push_back(std::move(*address));
    }
    auto limiter = settings.limiter_key ? net::InboundLimiter::create_with_key(*settings.limiter_key)
                                        : net::InboundLimiter::create();
    net::P2pAdvertisement advertisement(settings.advertised);
    auto line_budget = net::LineBudget::create(settings.line_budget);
    // Only the node is moved in here; the relay and registry are still needed for the handle.
    NetworkContext context{std::move(node), relay, registry, advertisement, settings.timings, line_budget};
    runtime::TaskHandle supervisor =
        runtime::spawn(executor, run_supervisor(std::move(listener), std::move(initial), std::move(context),
                                                std::move(command_receiver), shutdown.subscribe(), limiter));
    runtime::TaskHandle news_relay = runtime::spawn(executor, relay_news(std::move(news), relay, shutdown.subscribe()));
    return NetworkService(std::move(shutdown), std::move(relay), std::move(registry), std::move(advertisement),
                          std::move(limiter), std::move(line_budget), std::move(supervisor), std::move(news_relay), local);
}

asio::awaitable<void> NetworkService::stop() {
    // Set before either join, since both tasks run until they see it.
    shutdown_.send(true);
    (void)co_await supervisor_.join();
    (void)co_await news_relay_.join();
}

}  // namespace ozra::app::network_service
