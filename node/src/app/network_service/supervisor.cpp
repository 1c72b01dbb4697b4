#include "app/network_service/supervisor.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/network_service/connection.hpp"
#include "app/network_service/outbound.hpp"
#include "app/network_service/socket_errors.hpp"
#include "app/runtime/task.hpp"
#include "app/runtime/task_group.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::network_service {

namespace asio = boost::asio;
namespace net = adapters::consensus_network;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds inbound_stop_grace{2000};

// Completes once the session was evicted or its signal closed.
asio::awaitable<void> wait_evicted(net::EvictionReceiver& eviction) {
    const auto executor = co_await asio::this_coro::executor;
    struct Flag {
        explicit Flag(const asio::any_io_executor& e) : timer(e, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool settled = false;  // touched only on this task's strand
    };
    auto flag = std::make_shared<Flag>(executor);
    eviction.on_change([flag, executor] {
        asio::post(executor, [flag] {
            flag->settled = true;
            flag->timer.cancel();
        });
    });
    while (!flag->settled) {
        co_await flag->timer.async_wait(nothrow);
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<void> run_inbound(NetworkContext context, tcp::socket stream, net::IpSocketAddress remote,
                                  net::InboundPermit permit, net::EvictionReceiver eviction, RelayReceiver relay,
                                  ShutdownReceiver shutdown) {
    const std::string key = std::string(net::inbound_key_prefix) + remote.to_string();
    context.registry.insert_session(key, net::ConnectedPeer{remote.to_string(), "inbound", unix_now(), std::nullopt,
                                                            std::nullopt, false});
    InboundSide side{remote, net::SessionActivity(permit.limiter(), permit.session_id())};
    // Whichever ends first decides; the driver's outcome is reported nowhere.
    net::PeerRegistry registry = context.registry;
    try {
        auto connection = run_connection(std::move(context), std::move(stream), key, std::move(side),
                                         std::move(relay), std::move(shutdown));
        auto evicted = wait_evicted(eviction);
        (void)co_await (std::move(connection) || std::move(evicted));
    } catch (...) {
        registry.disconnect(key);
        throw;
    }
    registry.disconnect(key);
}

// An accept as a child of this task: its completion, and the cancellation of
// the other waits that it triggers, then run on this task's strand and not on
// whichever thread the acceptor's own completion would pick.
struct Accepted {
    boost::system::error_code error = asio::error::operation_aborted;
    std::optional<tcp::socket> stream;
};

asio::awaitable<Accepted> accept_one(tcp::acceptor& listener, tcp::endpoint& remote) {
    auto [error, stream] = co_await listener.async_accept(remote, nothrow);
    if (error) co_return Accepted{error, std::nullopt};
    co_return Accepted{error, std::move(stream)};
}

// The next command, or no end at all once every sender is gone.
asio::awaitable<std::optional<net::PeerCommand>> next_command(CommandReceiver& commands, bool& finished) {
    if (!finished) {
        auto command = co_await commands.recv();
        if (command) co_return command;
        finished = true;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return std::nullopt;
}

class Supervisor {
public:
    Supervisor(NetworkContext context, ShutdownReceiver shutdown, std::shared_ptr<net::InboundLimiter> limiter,
               asio::any_io_executor executor)
        : context_(std::move(context)),
          shutdown_(std::move(shutdown)),
          limiter_(std::move(limiter)),
          executor_(std::move(executor)) {}

    void start_outbound(const net::PeerAddress& address) {
        outbound_[address] =
            runtime::spawn(executor_, run_outbound_peer(context_, address, shutdown_));
    }

    void handle(const net::PeerCommand& command) {
        if (const auto* connect = std::get_if<net::ConnectCommand>(&command)) {
            const auto found = outbound_.find(connect->address);
            if (found != outbound_.end() && !found->second.finished()) return;
            start_outbound(connect->address);
            return;
        }
        const auto& address = std::get<net::DisconnectCommand>(command).address;
        if (auto found = outbound_.find(address); found != outbound_.end()) {
            found->second.abort();
            // Still awaited at stop: a task left running would outlive the service.
            retired_.drop_finished();
            retired_.adopt(std::move(found->second));
            outbound_.erase(found);
        }
        context_.registry.disconnect(std::string(net::outbound_key_prefix) + address.text());
    }

    void admit(tcp::socket stream, const tcp::endpoint& remote_endpoint) {
        const net::IpSocketAddress remote = socket_address_of(remote_endpoint);
        auto acquired = net::InboundLimiter::acquire(limiter_, remote.ip);
        if (!acquired) return;  // the stream closes unread and unwritten
        inbound_.drop_finished();
        inbound_.spawn(executor_, run_inbound(context_, std::move(stream), remote, std::move(acquired->permit),
                                              std::move(acquired->eviction), context_.relay.subscribe(), shutdown_));
    }

    asio::awaitable<void> stop() {
        for (auto& [address, task] : outbound_) {
            task.abort();
            (void)co_await task.join();
        }
        outbound_.clear();
        co_await retired_.stop();
        // Inbound sessions see the shutdown themselves and close their
        // connections cleanly, so that peers see the end and not a reset; one
        // that has not ended within the grace is aborted, so that none runs on,
        // or is left suspended, after the service ended.
        co_await inbound_.stop_after(inbound_stop_grace);
    }

    NetworkContext& context() { return context_; }
    ShutdownReceiver& shutdown() { return shutdown_; }

private:
    NetworkContext context_;
    ShutdownReceiver shutdown_;
    std::shared_ptr<net::InboundLimiter> limiter_;
    asio::any_io_executor executor_;
    std::map<net::PeerAddress, runtime::TaskHandle> outbound_;
    runtime::TaskGroup retired_;
    runtime::TaskGroup inbound_;
};

}  // namespace

asio::awaitable<void> run_supervisor(tcp::acceptor listener, std::vector<net::PeerAddress> initial_targets,
                                     NetworkContext context, CommandReceiver commands, ShutdownReceiver shutdown,
                                     std::shared_ptr<net::InboundLimiter> limiter) {
    const auto executor = co_await asio::this_coro::executor;
    Supervisor supervisor(std::move(context), shutdown, std::move(limiter), executor);
    for (const auto& target : initial_targets) supervisor.start_outbound(target);
    bool commands_finished = false;
    for (;;) {
        if (shutdown.closed() || shutdown.current()) break;
        // Every event that completed is carried out, whether it won the round
        // or not, so that neither a command nor an accepted stream is lost.
        tcp::endpoint remote;
        auto group = asio::experimental::make_parallel_group(
            asio::co_spawn(executor, shutdown.changed(), asio::deferred),
            asio::co_spawn(executor, next_command(commands, commands_finished), asio::deferred),
            asio::co_spawn(executor, accept_one(listener, remote), asio::deferred));
        auto [order, stop_error, stop_changed, command_error, command, accept_failure, accepted] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)stop_error;
        (void)stop_changed;
        (void)accept_failure;  // an abort of the child itself; its error says the same
        const boost::system::error_code accept_error = accepted.error;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        if (shutdown.closed() || shutdown.current()) break;
        if (!command_error && command) supervisor.handle(*command);
        if (!accept_error && accepted.stream) {
            supervisor.admit(std::move(*accepted.stream), remote);
        } else if (order[0] == 2 && accept_error != asio::error::operation_aborted) {
            print_error_line("accepting a P2P connection failed: " + accept_error.message());
            asio::steady_timer pause(executor, supervisor.context().timings.accept_error_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    co_await supervisor.stop();
}

}  // namespace ozra::app::network_service
