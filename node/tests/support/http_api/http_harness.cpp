/*
 * Runs two HTTP servers, and optionally a news relay, as tasks on a runtime of its own, while the
 * test thread talks to them through blocking clients. The constructor builds the node state,
 * subscribes to news, fills the routers and only then starts the tasks, so no request meets a
 * half-filled router. Tasks reach their shared data through a raw pointer to Servers, which
 * therefore has to outlive them. Relayed envelopes pass to the test thread under relay_mutex, and
 * the end of each server through a promise.
 */
#include "support/http_api/http_harness.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>

#include "adapters/http_server/server.hpp"
#include "adapters/consensus_network/consensus_relay.hpp"
#include "app/consensus_node/node.hpp"
#include "app/network_service/news_relay.hpp"
#include "app/runtime/watch.hpp"

namespace ozra::test::http {

namespace asio = boost::asio;
namespace http_api = app::http_api;
using adapters::http_listener::AdmittedListener;
using adapters::http_server::HttpServer;

namespace {

// Port 0 lets the kernel choose a free port, so harnesses in parallel processes don't collide; the
// chosen number is read back from the listener.
asio::ip::tcp::acceptor loopback_acceptor(const asio::any_io_executor& executor) {
    return asio::ip::tcp::acceptor(executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

}  // namespace

// Declaration order matters here, since members are initialized in that order: the servers are
// built from the listeners and the dispatchers, the ports are read from the listeners, and the
// futures come from the promises above them. Moving a member above what it depends on would use an
// object not yet constructed.
struct HttpHarness::Servers {
    Servers(const asio::any_io_executor& executor, const HttpHarnessOptions& options, http_api::Router operator_router,
            http_api::PublicRouter public_router)
        : operator_listener(loopback_acceptor(executor), options.operator_permits, options.timings),
          public_listener(loopback_acceptor(executor), options.public_permits, options.timings),
          operator_routes(std::move(operator_router)),
          public_routes(std::move(public_router)),
          operator_server(operator_listener, operator_routes.dispatcher()),
          public_server(public_listener, public_routes.dispatcher()) {}

    AdmittedListener operator_listener;
    AdmittedListener public_listener;
    http_api::Router operator_routes;
    http_api::PublicRouter public_routes;
    HttpServer operator_server;
    HttpServer public_server;
    std::uint16_t operator_port = operator_listener.local_endpoint().port();
    std::uint16_t public_port = public_listener.local_endpoint().port();
    std::promise<void> operator_ended;
    std::promise<void> public_ended;
    std::shared_future<void> operator_done = operator_ended.get_future().share();
    std::shared_future<void> public_done = public_ended.get_future().share();
    std::optional<app::network_service::RelaySender> relay_sender;
    app::runtime::WatchSender<bool> relay_stop{false};
    app::runtime::TaskHandle news_relay;
    app::runtime::TaskHandle relay_collector;
    bool collecting = false;
    std::mutex relay_mutex;
    std::condition_variable relay_grew;
    std::vector<adapters::consensus_network::SharedEnvelope> relayed;
    bool drained = false;
};

HttpHarness::HttpHarness(HttpHarnessOptions options)
    : token_(options.operator_token.value_or("")),
      runtime_(std::make_unique<app::runtime::Runtime>(options.runtime_threads)),
      local_browser_(options.local_browser) {
    state_ = fixture_http_state(dir_, options);

    std::optional<app::network_service::RelaySender> sender;
    std::optional<app::network_service::RelayReceiver> receiver;
    std::optional<app::consensus_node::NewsReceiver> news;
    // Both subscriptions are made before any server runs, so they are in place for the first
    // request a test sends. Without a relay all three stay empty and no relay task is started.
    if (options.with_relay) {
        sender.emplace(adapters::consensus_network::relay_channel_capacity);
        receiver.emplace(sender->subscribe());
        news.emplace(runtime_->block_on([](app::node_tasks::SharedNode node) -> asio::awaitable<app::consensus_node::NewsReceiver> {
            co_return (co_await node->lock())->subscribe_news();
        }(state_.node)));
    }

    http_api::OperatorRoutes operator_routes(state_.clone(), options.listener_is_loopback, options.host_names);
    if (options.operator_routes) options.operator_routes(operator_routes);
    http_api::PublicRouter public_routes{http_api::PublicContext(state_)};
    if (options.public_routes) options.public_routes(public_routes);

    servers_ = std::make_unique<Servers>(runtime_->executor(), options, std::move(operator_routes.router()),
                                         std::move(public_routes));
    servers_->relay_sender = std::move(sender);
    // The object lives on the heap behind servers_, so this pointer stays valid for the tasks
    // until the destructor resets it.
    Servers* servers = servers_.get();
    if (receiver) {
        servers_->collecting = true;
        servers_->news_relay = runtime_->spawn(
            app::network_service::relay_news(std::move(*news), *servers_->relay_sender, servers_->relay_stop.subscribe()));
        // Pointer and receiver are parameters, not captures: parameters are copied or moved into
        // the coroutine frame, while captures would die with the temporary lambda as soon as
        // spawn's statement ends.
        servers_->relay_collector = runtime_->spawn(
            [](Servers* s, app::network_service::RelayReceiver from)
                -> asio::awaitable<void> {
                for (;;) {
                    auto received = co_await from.recv();
                    // Alternative 2 ends the collector and alternative 0 carries an item whose
                    // envelope is kept; anything else is passed over and the loop goes on
                    // receiving.
                    if (received.index() == 2) co_return;
                    if (received.index() != 0) continue;
                    std::lock_guard lock(s->relay_mutex);
                    s->relayed.push_back(std::get<0>(std::move(received)).envelope());
                    s->relay_grew.notify_all();
                }
            }(servers, std::move(*receiver)));
    }
    runtime_->spawn([](Servers* s) -> asio::awaitable<void> {
        co_await s->operator_server.run();
        // Set only after run() has returned, which is what drain() waits for from the test thread.
        s->operator_ended.set_value();
    }(servers));
    runtime_->spawn([](Servers* s) -> asio::awaitable<void> {
        co_await s->public_server.run();
        s->public_ended.set_value();
    }(servers));
}

HttpHarness::~HttpHarness() {
    drain();
    // The collector and the listeners belong to the runtime: end them first.
    servers_->relay_stop.send(true);
    // The relay task has relay_stop to end it, but the collector watches no such signal and is
    // aborted. Both are then joined before servers_ is reset, because the collector writes through
    // its raw pointer and the relay was started with the sender held there.
    servers_->relay_collector.abort();
    if (servers_->collecting) {
        runtime_->block_on(servers_->news_relay.join());
        auto end = servers_->relay_collector.join();
        runtime_->block_on(std::move(end));
    }
    servers_.reset();
    runtime_.reset();
}

std::uint16_t HttpHarness::operator_port() const { return servers_->operator_port; }
std::uint16_t HttpHarness::public_port() const { return servers_->public_port; }
std::string HttpHarness::operator_host() const { return "127.0.0.1:" + std::to_string(operator_port()); }

HttpRequest HttpHarness::get(std::string target) const {
    HttpRequest request;
    request.method = "GET";
    request.target = std::move(target);
    request.header("Host", operator_host());
    return request;
}

HttpRequest HttpHarness::management_post(std::string target, std::string json_body) const {
    HttpRequest request;
    request.method = "POST";
    request.target = std::move(target);
    request.header("Host", operator_host());
    // The token wins when both modes are set, which is the case for a harness given a token and
    // otherwise default options. With neither, the request goes out without credentials.
    if (!token_.empty()) {
        request.header("Authorization", "Bearer " + token_);
    } else if (local_browser_) {
        request.header("Origin", "http://" + operator_host());
    }
    request.header("Content-Type", "application/json");
    request.body = std::move(json_body);
    return request;
}

// The connection lasts for this one call: the client is destroyed on return and closes its socket.
HttpReply HttpHarness::call(const HttpRequest& request) const {
    HttpClient client = operator_client();
    return client.exchange(request);
}

HttpReply HttpHarness::call_public(const HttpRequest& request) const {
    HttpClient client = public_client();
    return client.exchange(request);
}

std::vector<adapters::consensus_network::SharedEnvelope> HttpHarness::relayed() const {
    std::lock_guard lock(servers_->relay_mutex);
    return servers_->relayed;
}

// Counts all envelopes since the harness started, not since the last call: after two have arrived,
// waiting for the next one means passing 3. The size is tested under the lock before sleeping, so
// an envelope that came earlier is not missed.
bool HttpHarness::wait_relayed(std::size_t count) const {
    std::unique_lock lock(servers_->relay_mutex);
    return servers_->relay_grew.wait_for(lock, SOCKET_BOUND, [&] { return servers_->relayed.size() >= count; });
}

// Only the first call does the work and reports the result; later ones, such as the destructor's
// after a test's own, return true at once. Both servers are told to drain before either is
// awaited, so they wind down side by side. Each wait has its own bound of a minute, so the call
// can take two minutes at worst, and the second wait happens even if the first failed.
bool HttpHarness::drain() {
    if (!servers_ || servers_->drained) return true;
    servers_->drained = true;
    servers_->operator_server.drain();
    servers_->public_server.drain();
    bool operator_done = servers_->operator_done.wait_for(SOCKET_BOUND) == std::future_status::ready;
    bool public_done = servers_->public_done.wait_for(SOCKET_BOUND) == std::future_status::ready;
    return operator_done && public_done;
}

std::size_t HttpHarness::free_operator_permits() const { return servers_->operator_listener.free_permits(); }
std::size_t HttpHarness::free_public_permits() const { return servers_->public_listener.free_permits(); }

}  // namespace ozra::test::http
