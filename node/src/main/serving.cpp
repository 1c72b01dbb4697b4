/*
 * Runs a prepared node from its first listener to its orderly stop. run_node starts the P2P
 * service, binds the HTTP ports, starts the background services and then serves, with the shared
 * operator state linking wallet, miners, pool and route handlers. Each HTTP server has one task
 * that runs it and one that drains it on a stop signal; the first server to end wakes run_node
 * through a watch value. The services are then stopped in reverse order of their registration, and
 * a serving failure becomes the returned error.
 */
#include "main/serving.hpp"

#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "adapters/consensus_local_state/preferences.hpp"
#include "adapters/consensus_network/consensus_relay.hpp"
#include "adapters/http_listener/admitted_listener.hpp"
#include "adapters/http_server/server.hpp"
#include "app/http_api/operator_routes.hpp"
#include "app/http_api/contexts.hpp"
#include "app/miners/heartbeat_miner.hpp"
#include "app/miners/ledger_miner.hpp"
#include "app/network_service/network_service.hpp"
#include "app/node_tasks/mempool_persister.hpp"
#include "app/node_tasks/screen_projection.hpp"
#include "app/runtime/service_set.hpp"
#include "app/runtime/task.hpp"
#include "app/runtime/task_group.hpp"
#include "app/runtime/watch.hpp"
#include "app/stratum_pool/run_pool.hpp"
#include "app/wallet_commands/wallet_state.hpp"
#include "base/line_writer.hpp"
#include "main/banner.hpp"
#include "main/endpoints.hpp"
#include "main/mining_switches.hpp"
#include "main/routes.hpp"
#include "main/shutdown_signal.hpp"

namespace ozra::main {

namespace asio = boost::asio;
using asio::ip::tcp;
using adapters::http_listener::AdmittedListener;
using adapters::http_server::HttpServer;
using app::runtime::TaskHandle;

namespace {

Error system_error_of(const boost::system::error_code& error) {
    // Only codes of the system category are errno values; other categories number their errors
    // differently, so their message is kept instead.
    if (error.category() == boost::system::system_category()) return os_error(error.value());
    return Error(error.message());
}

void set_switches(app::miners::MiningSwitches& switches, const MiningSwitchStart& start) {
    switches.heartbeat_enabled = start.heartbeat_enabled;
    switches.heartbeat_workers = start.heartbeat_workers;
    switches.ledger_enabled = start.ledger_enabled;
    switches.ledger_last_ticket_height = start.ledger_last_ticket_height;
}

std::optional<adapters::consensus_local_state::MiningPreference> saved_mining(const PreparedNode& prepared) {
    // mining.json is looked up beside the wallet file, which need not be in the data directory. A
    // file that cannot be loaded costs a line on standard error and does not stop the node.
    const std::filesystem::path path = prepared.wallet_path.parent_path() / "mining.json";
    auto loaded = adapters::consensus_local_state::load_mining(path);
    if (!loaded) {
        print_error_line("saved mining preference ignored: " + loaded.error().chain());
        return std::nullopt;
    }
    return *loaded;
}

// Here the file comes from the data directory, and a failed load falls back to the default
// preference, because the pool handle needs a value.
adapters::consensus_local_state::PoolPreference saved_pool(const PreparedNode& prepared) {
    auto loaded = adapters::consensus_local_state::load_pool(prepared.data_dir());
    if (loaded) return *loaded;
    print_error_line("saved pool preference ignored: " + loaded.error().chain());
    return adapters::consensus_local_state::default_pool_preference();
}

// One HTTP server with its listener; both live as long as anyone serves.
struct Served {
    // The server is built on *listener, so the listener is declared first and its pointer is
    // released last.
    std::shared_ptr<AdmittedListener> listener;
    std::shared_ptr<HttpServer> server;
};

// How serving ended first: the failure, if any, with what the failed server
// was doing ("serving operator API").
struct ServingEnd {
    std::string context;
    // None means that the server drained and returned normally.
    std::optional<std::string> failure;
};

// Runs one server to its end and publishes how it ended. The arguments are values, so this task
// keeps the listener, the server and the watch sender alive by itself.
asio::awaitable<void> serve_until_drained(Served served, std::string context,
                                          std::shared_ptr<app::runtime::WatchSender<ServingEnd>> ended) {
    ServingEnd end{std::move(context), std::nullopt};
    try {
        co_await served.server->run();
    } catch (const boost::system::system_error& error) {
        // Cancelling a task surfaces as operation_aborted. It is thrown on, so that stopping the
        // task does not count as a serving failure. This handler must stay ahead of the one for
        // std::exception, the base class that would catch it too.
        if (error.code() == asio::error::operation_aborted) throw;
        end.failure = error.what();
    } catch (const std::exception& error) {
        end.failure = error.what();
    }
    // A normal end is sent as well, without a failure; run_node would otherwise wait on after a
    // drain.
    ended->send(std::move(end));
}

asio::awaitable<void> drain_on_signal(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<HttpServer> server) {
    // The signal only starts the drain. The end of serving is still reported by
    // serve_until_drained, once the server's run returns.
    co_await shutdown_signal(std::move(signals));
    server->drain();
}

// The stop of a task that ends only when aborted.
app::runtime::ServiceSet::Stop aborting(TaskHandle task) {
    // Joining after the abort makes the stop wait until the task has really ended, so the next
    // service is not stopped while this one may still use it. The captured handle lives in the
    // closure, not in the coroutine frame, so the closure must outlive the awaitable it returns.
    return [task = std::move(task)]() -> asio::awaitable<void> {
        task.abort();
        co_await task.join();
    };
}

// A signal that arrives once the signal sets are gone must not cut the
// process short of its exit status.
void ignore_late_stop_signals() {
    struct sigaction ignore {};
    // Asio restores a signal's default action when the last set watching it goes, and for both of
    // these signals the default ends the process.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, nullptr);
    ::sigaction(SIGINT, &ignore, nullptr);
}

}  // namespace

// Opens, configures, binds and listens, each step only if the ones before it succeeded, so the
// error returned is that of the first failure. A failed acceptor closes its socket when it goes
// out of scope.
Outcome<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const IpSocketAddress& address) {
    const tcp::endpoint endpoint = to_endpoint(address);
    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    // The option has an effect only if it is set before bind. It lets a restarted node take its
    // port again while old connections are still in TIME_WAIT.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return Unexpected{system_error_of(error)};
    return acceptor;
}

// The bound acceptors with the addresses the system gave them. The two public fields are either
// both set or both none.
struct Listeners {
    tcp::acceptor operator_acceptor;
    tcp::endpoint operator_local;
    std::optional<tcp::acceptor> public_acceptor;
    std::optional<IpSocketAddress> public_local;
};

// Binds the operator port and then, if asked for, the public wallet port. When the second fails,
// the first acceptor is destroyed on return and its port is free again.
Outcome<Listeners> open_listeners(const asio::any_io_executor& executor, const NodeOptions& options) {
    auto operator_acceptor = bind_listener(executor, options.http);
    if (!operator_acceptor) {
        return Unexpected{
            std::move(operator_acceptor).error().context("binding operator HTTP listener on " + options.http.to_string())};
    }
    boost::system::error_code address_error;
    // The address is read back from the socket because port 0 in the options lets the system
    // choose; the banner must show the real port.
    const tcp::endpoint operator_local = operator_acceptor->local_endpoint(address_error);
    if (address_error) return Unexpected{system_error_of(address_error)};
    Listeners listeners{std::move(*operator_acceptor), operator_local, std::nullopt, std::nullopt};
    if (options.wallet_endpoint) {
        // The check comes before the bind, so a refused origin means that the public port is not
        // opened at all.
        if (Status checked = check_public_wallet_settings(); !checked) return Unexpected{std::move(checked).error()};
        auto bound = bind_listener(executor, *options.wallet_endpoint);
        if (!bound) {
            return Unexpected{std::move(bound).error().context("binding public wallet listener on " +
                                                               options.wallet_endpoint->to_string())};
        }
        const tcp::endpoint local = bound->local_endpoint(address_error);
        if (address_error) return Unexpected{system_error_of(address_error)};
        listeners.public_local = from_endpoint(local);
        listeners.public_acceptor.emplace(std::move(*bound));
    }
    return listeners;
}

// Returns only after the services it registered have been stopped. The prepared node stays in this
// coroutine's frame throughout, which matters because the options reference, the P2P advertisement
// pointer and the screen projection's store all point into what it owns.
asio::awaitable<Status> run_node(PreparedNode prepared) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const NodeOptions& options = prepared.options;

    // The P2P service runs, and dials its targets, before anything else listens;
    // it relays the node's news from before any submitter starts.
    app::network_service::RelaySender relay(adapters::consensus_network::relay_channel_capacity);
    // The node is locked just for this statement, so the P2P service does not start with the lock
    // held.
    app::consensus_node::NewsReceiver news = (co_await prepared.node->lock())->subscribe_news();
    auto started = app::network_service::NetworkService::start(
        executor,
        app::network_service::ServiceSettings{
            .listen = to_endpoint(prepared.p2p_listen),
            .advertised = prepared.advertisement.get(),
            .startup_peers = options.peers,
            .saved_peers = prepared.data_dir() / "peers.json",
        },
        prepared.node, std::move(news), relay);
    if (!started) co_return Unexpected{std::move(started).error()};
    app::network_service::NetworkService network = std::move(*started);
    const IpSocketAddress p2p_local = from_endpoint(network.local_address());

    // Listeners. A failure stops the service already running, so that
    // nothing of it outlives the runtime.
    auto opened = open_listeners(executor, options);
    if (!opened) {
        co_await network.stop();
        co_return Unexpected{std::move(opened).error()};
    }
    tcp::acceptor operator_acceptor = std::move(opened->operator_acceptor);
    const tcp::endpoint operator_local = opened->operator_local;
    std::optional<tcp::acceptor> public_acceptor = std::move(opened->public_acceptor);
    const std::optional<IpSocketAddress> public_local = opened->public_local;

    // The stop signals are watched from before the banner on.
    auto operator_signals = watch_shutdown_signals(executor);
    // Each server waits on a signal set of its own. Asio delivers a signal to every set registered
    // for it, so one SIGTERM drains both servers.
    auto public_signals = public_acceptor ? watch_shutdown_signals(executor) : nullptr;

    // Banner.
    const BannerFacts facts{consensus::chain_params().display_name, from_endpoint(operator_local),
                            prepared.operator_token_digest.has_value(), prepared.local_browser,
                            p2p_local};
    for (const std::string& line : banner_head(facts)) print_line(line);
    print_line(public_wallet_line(public_local));

    app::http_api::OperatorContext state;
    state.wallet_state = std::make_shared<app::wallet_commands::WalletState>(
        app::wallet_commands::WalletRecord{prepared.wallet_path, prepared.wallet, prepared.wallet_public_key});
    const bool wallet_unlocked = prepared.wallet != nullptr;
    // The switches must have their start values before the miners below are spawned, or a miner
    // could first act on the defaults.
    set_switches(*state.mining, mining_switch_start(saved_mining(prepared), wallet_unlocked));
    // The callbacks below capture this pointer and not the operator state, which is still being
    // filled in.
    const app::wallet_commands::SharedWalletState wallet_state = state.wallet_state;

    // The services, each added once it runs; `stop_all` stops them newest
    // first. The P2P service started before anything listened, but joins
    // after the mempool persister: the persister's last save must follow the
    // last transaction a peer can bring.
    app::runtime::ServiceSet services;

    // The persister is stopped by a flag and then joined, not aborted, because it has to finish
    // its last save.
    auto persister_stop = std::make_shared<app::runtime::WatchSender<bool>>(false);
    const TaskHandle persister = app::runtime::spawn(
        executor, app::node_tasks::persist_mempool(prepared.node, prepared.data_dir() / "mempool.json",
                                                   persister_stop->subscribe()));
    services.add([persister_stop, persister]() -> asio::awaitable<void> {
        persister_stop->send(true);
        co_await persister.join();
    });

    // The service is shared because its stop function must keep it alive, while the operator state
    // takes its advertisement and registry further down.
    auto running_network = std::make_shared<app::network_service::NetworkService>(std::move(network));
    services.add([running_network] { return running_network->stop(); });

    // The handle must be in place before the pool task and the route tables are made from it, so
    // that they all refer to the same pool.
    state.pool = app::stratum_pool::PoolHandle(saved_pool(prepared), prepared.data_dir() / "pool.json");
    // The pool gets a function and not the key itself, so it asks for the wallet's public key at
    // the time of use.
    const TaskHandle pool = app::stratum_pool::start_pool(
        executor, app::stratum_pool::PoolTask{
                      .pool = state.pool,
                      .node = prepared.node,
                      .wallet_key = [wallet_state] { return wallet_state->public_key(); },
                  });
    services.add([pool] { return app::stratum_pool::stop_pool(pool); });

    services.add(aborting(app::runtime::spawn(
        executor, app::miners::run_ledger_miner(app::miners::LedgerMiner{
                      .node = prepared.node,
                      .wallet =
                          [wallet_state] {
                              // The unlocked wallet and its path are taken in a single read, so
                              // both come from the same record.
                              return wallet_state->read([](const app::wallet_commands::WalletRecord& record) {
                                  return app::miners::WalletAccess{record.unlocked, record.wallet_path};
                              });
                          },
                      .switches = state.mining,
                  }))));
    services.add(aborting(app::runtime::spawn(
        executor, app::miners::run_heartbeat_miner(app::miners::HeartbeatMiner{
                      .node = prepared.node,
                      .wallet = [wallet_state] { return wallet_state->unlocked(); },
                      .switches = state.mining,
                  }))));
    // The projection holds a plain reference to the store. That holds up because stop_all joins
    // this task before the prepared node is destroyed.
    services.add(aborting(app::runtime::spawn(
        executor, app::node_tasks::run_screen_projection(prepared.node, *prepared.ui_store, prepared.projected_tip))));

    // Serving.
    state.node_instance_id = prepared.instance_id;
    state.ui_store_path = prepared.ui_store->path();
    state.p2p_preference_path = prepared.data_dir() / "p2p.json";
    state.p2p_runtime_address = p2p_local;
    state.node = prepared.node;
    state.p2p_preference = std::make_shared<app::http_api::P2pPreferenceCell>();
    state.p2p_preference->value = prepared.p2p_preference;
    state.p2p_advertisement = running_network->advertisement();
    state.peer_registry = running_network->registry();
    state.operator_token_digest = prepared.operator_token_digest;
    state.local_browser = prepared.local_browser;
    state.p2p_command_line_override = options.p2p.has_value();
    auto ended = std::make_shared<app::runtime::WatchSender<ServingEnd>>(ServingEnd{});
    // The receiver exists before any server starts, so even a server that fails at once is
    // noticed.
    auto first_end = ended->subscribe();
    app::runtime::TaskGroup serving;
    // Registered last and therefore stopped first: the HTTP tasks end while the miners, the pool
    // and the P2P service they may call on are still there. The group is captured by reference, so
    // stop_all must run before this function returns.
    services.add([&serving] { return serving.stop(); });
    std::vector<Served> servers;
    // Builds a listener and a server and spawns their two tasks. The reference into the vector is
    // used only within this call, and the tasks receive copies of the pointers, so a later
    // emplace_back may move the elements without harm.
    auto serve = [&](tcp::acceptor acceptor, std::size_t permits, adapters::http_server::Dispatcher dispatcher,
                     std::shared_ptr<asio::signal_set> signals, std::string context,
                     adapters::http_server::ServerSettings settings = {}) {
        Served& served = servers.emplace_back();
        served.listener = std::make_shared<AdmittedListener>(std::move(acceptor), permits);
        served.server = std::make_shared<HttpServer>(*served.listener, std::move(dispatcher), std::move(settings));
        serving.spawn(executor, drain_on_signal(std::move(signals), served.server));
        serving.spawn(executor, serve_until_drained(served, std::move(context), ended));
    };
    serve(std::move(operator_acceptor), adapters::http_listener::OPERATOR_PERMITS,
          operator_router(state, options.http, options.http_hosts).dispatcher(), operator_signals,
          "serving operator API",
          app::http_api::operator_server_settings());
    if (public_acceptor) {
        serve(std::move(*public_acceptor), adapters::http_listener::PUBLIC_PERMITS,
              public_wallet_router(state).dispatcher(), public_signals, "serving public wallet API");
    }
    // One server ending is enough to go on, whether it drained after a signal or failed.
    co_await first_end.changed();
    const ServingEnd end = first_end.current();
    // The server still running accepts nothing more; its open connections
    // are no longer waited for.
    for (const Served& served : servers) served.server->drain();
    Status serving_result;
    // After a stop by signal there is no failure, so the result stays a success and the exit
    // status is 0.
    if (end.failure) serving_result = Unexpected{Error(*end.failure).context(end.context)};

    // The order is serving, screen projection, heartbeat miner, ledger miner, pool, P2P service,
    // and the mempool persister last.
    co_await services.stop_all();
    // The serving tasks held the other references to these sets, so the resets come after
    // stop_all. Ignoring the signals has to follow the resets: done earlier, it would be undone
    // when Asio restores the default action.
    operator_signals.reset();
    public_signals.reset();
    ignore_late_stop_signals();
    co_return serving_result;
}

}  // namespace ozra::main
