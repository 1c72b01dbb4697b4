/*
 * Keeps one outbound target dialled until a stop, an abort or the registry ends it. Each pass
 * resolves the target, tries its endpoints in turn, claims the remote address reached and runs the
 * connection to its end. Failures to resolve or connect are recorded on the target in the registry
 * and don't end the loop, which pauses before the next pass. An abort leaves as an exception
 * instead, so cleanup that must happen then sits in destructors.
 */
#include "app/network_service/outbound.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/network_service/connection.hpp"
#include "app/network_service/socket_errors.hpp"
#include "base/on_exit.hpp"

namespace ozra::app::network_service {

namespace asio = boost::asio;
namespace net = adapters::consensus_network;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Gives our own deadlines the same code as a connect that the system itself timed out.
Error timed_out() { return Error("timed out", {ErrorCode::Domain::os, ETIMEDOUT}); }

// Host and port of a target that is a name rather than an IP socket address.
std::pair<std::string, std::string> split_host(const std::string& text) {
    // Splits at the last colon: "host-a:9000" gives "host-a" and "9000". Without a colon the whole
    // text is the host and the port is empty.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return {text, ""};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// The system resolver runs on a thread of its own that nothing can
// interrupt once a resolution is under way; the wait in `resolve` therefore
// never waits for it. The resolver is given back for its cancellation.
std::shared_ptr<tcp::resolver> resolve_with_system(const asio::any_io_executor& executor, const std::string& host,
                                                   const std::string& port, std::function<void(ResolvedHost)> done) {
    auto resolver = std::make_shared<tcp::resolver>(executor);
    // The handler holds the resolver too, so it lives until the handler has run, even if the
    // waiting task is gone by then.
    resolver->async_resolve(host, port,
                            [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                                               const tcp::resolver::results_type& results) {
                                if (ec) return done(Unexpected<Error>{os_error_of(ec)});
                                std::vector<tcp::endpoint> endpoints;
                                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                                done(std::move(endpoints));
                            });
    return resolver;
}

asio::awaitable<ResolvedHost> resolve(const net::PeerAddress& target, const NetworkTimings& timings) {
    // An IP target needs no lookup and yields exactly one endpoint, with neither timer nor
    // resolver involved.
    if (auto literal = target.ip_socket_address()) {
        const net::IpAddress& ip = literal->ip;
        asio::ip::address address;
        if (ip.v6) {
            asio::ip::address_v6::bytes_type bytes;
            std::copy(ip.bytes.begin(), ip.bytes.end(), bytes.begin());
            // The scope is carried over because a link-local IPv6 address can't be reached without
            // its interface.
            address = asio::ip::address_v6(bytes, ip.scope_id);
        } else {
            address = asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
        }
        co_return std::vector<tcp::endpoint>{tcp::endpoint(address, literal->port)};
    }
    const auto executor = co_await asio::this_coro::executor;
    // The result arrives on this task's strand and moves the timer's expiry
    // to the past, which ends a wait in progress and any later one.
    struct Pending {
        // With the latest possible expiry the timer doesn't fire by itself; it serves purely as a
        // signal.
        explicit Pending(const asio::any_io_executor& e) : arrived(e, asio::steady_timer::time_point::max()) {}
        asio::steady_timer arrived;
        std::optional<ResolvedHost> result;
    };
    // Shared with the callback, because a result may arrive after `resolve` has timed out and
    // returned. It is then written to memory that still exists and is ignored.
    auto pending = std::make_shared<Pending>(executor);
    auto done = [pending, executor](ResolvedHost result) {
        // The callback may run on another thread, so the result and the timer are touched only
        // from the posted handler.
        asio::post(executor, [pending, result = std::move(result)]() mutable {
            // The first result stands; a resolver that calls back twice can't replace one that is
            // being read.
            if (pending->result) return;
            pending->result = std::move(result);
            pending->arrived.expires_at(asio::steady_timer::time_point::min());
        });
    };
    const auto [host, port] = split_host(target.text());
    std::shared_ptr<tcp::resolver> system;
    if (timings.resolver) {
        timings.resolver(executor, host, port, std::move(done));
    } else {
        system = resolve_with_system(executor, host, port, std::move(done));
    }
    // Cancels the system resolution on every way out of the wait, so that one
    // still queued behind a hanging one never starts.
    const OnExit cancel_on_exit([system = std::move(system)] {
        if (system) system->cancel();
    });
    // Created outside the loop, so one deadline covers the whole resolution however often the wait
    // is repeated.
    asio::steady_timer limit(executor, timings.resolve_timeout);
    while (!pending->result) {
        auto raced = co_await (pending->arrived.async_wait(nothrow) || limit.async_wait(nothrow));
        // Both waits report cancellation as a value instead of throwing. Without this check an
        // abort could pass for a timeout or send the loop round again.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        // The result may land in the same moment as the deadline, and then it wins.
        if (raced.index() == 1 && !pending->result) co_return Unexpected<Error>{timed_out()};
    }
    co_return std::move(*pending->result);
}

}  // namespace

// The reverse of the conversion in `resolve`. The registry compares remotes in this form, so
// family, bytes, port and scope are all carried over.
net::IpSocketAddress socket_address_of(const tcp::endpoint& endpoint) {
    net::IpSocketAddress out;
    out.port = endpoint.port();
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        out.ip = net::IpAddress::v4_of(b[0], b[1], b[2], b[3]);
    } else {
        const auto v6 = address.to_v6();
        const auto b = v6.to_bytes();
        out.ip.v6 = true;
        std::copy(b.begin(), b.end(), out.ip.bytes.begin());
        out.ip.scope_id = static_cast<std::uint32_t>(v6.scope_id());
    }
    return out;
}

// Endpoints are tried in order and the first to connect is returned; otherwise the error of the
// last one tried is. The timeout applies to each endpoint, so three silent addresses can take
// three times `connect_timeout`, on top of the resolution. The initial text is reported only when
// the list is empty.
asio::awaitable<Outcome<tcp::socket>> connect_peer(const net::PeerAddress& target, const NetworkTimings& timings) {
    Error last("the host has no addresses");
    auto endpoints = co_await resolve(target, timings);
    if (!endpoints) co_return Unexpected<Error>{std::move(endpoints).error()};
    const auto executor = co_await asio::this_coro::executor;
    for (const tcp::endpoint& endpoint : *endpoints) {
        // A new socket for each endpoint, so that a failed or cancelled attempt leaves nothing
        // behind for the next one.
        tcp::socket socket(executor);
        asio::steady_timer timer(executor, timings.connect_timeout);
        auto raced = co_await (socket.async_connect(endpoint, nothrow) || timer.async_wait(nothrow));
        // Index 1 means the timer finished first and the connect was cancelled.
        if (raced.index() == 1) {
            last = timed_out();
            continue;
        }
        if (auto [ec] = std::get<0>(raced); ec) {
            last = os_error_of(ec);
            continue;
        }
        co_return std::move(socket);
    }
    co_return Unexpected<Error>{std::move(last)};
}

namespace {

// The claim of a remote node by this target, given up on every way out of
// the pass, the task's abort included, so that a stale claim never turns a
// later target away.
class RemoteClaim {
public:
    // Takes over a claim the caller has already made and makes none itself. The registry is held
    // by reference and must outlive this object.
    RemoteClaim(net::PeerRegistry& registry, net::IpSocketAddress remote, net::PeerAddress target)
        : registry_(registry), remote_(remote), target_(std::move(target)) {}
    // A copy would give up the same claim a second time.
    RemoteClaim(const RemoteClaim&) = delete;
    RemoteClaim& operator=(const RemoteClaim&) = delete;
    ~RemoteClaim() { release(); }
    void release() {
        // The flag is cleared as it is read, so the destructor does nothing after an explicit
        // release.
        if (std::exchange(held_, false)) registry_.release_outbound_remote(remote_, target_);
    }

private:
    net::PeerRegistry& registry_;
    net::IpSocketAddress remote_;
    net::PeerAddress target_;
    bool held_ = true;
};

// One attempt; returns when the next step is the retry decision.
asio::awaitable<void> one_pass(NetworkContext& context, const net::PeerAddress& target,
                               const ShutdownReceiver& shutdown) {
    net::PeerRegistry& registry = context.registry;
    // Taken before dialling, so `last_attempt` shows when the attempt began and not when it timed
    // out.
    const std::uint64_t attempt = unix_now();
    auto stream = co_await connect_peer(target, context.timings);
    if (!stream) {
        registry.update_target(target, [&](net::PeerTarget& t) {
            t.last_attempt = attempt;
            t.last_error = stream.error().message();
        });
        co_return;
    }
    boost::system::error_code ec;
    // This can fail when the peer has already dropped the connection; the pass then goes on
    // without a claim.
    const tcp::endpoint remote_endpoint = stream->remote_endpoint(ec);
    std::optional<RemoteClaim> claim;
    if (!ec) {
        const net::IpSocketAddress remote = socket_address_of(remote_endpoint);
        // Two targets, such as a host name and a plain IP, may lead to the same remote address.
        // The later one records which target holds it and leaves, which closes its new socket.
        if (auto other = registry.claim_outbound_remote(remote, target)) {
            registry.update_target(target, [&](net::PeerTarget& t) {
                t.last_attempt = attempt;
                t.last_error = "already connected to this node as " + other->text();
            });
            co_return;
        }
        // Nothing is awaited between the successful claim and this line, so an abort can't slip in
        // and leave the claim without an owner.
        claim.emplace(registry, remote, target);
    }
    // Built from the target's text, so each retry uses the same key, and `disconnect` below must
    // be given the same one.
    const std::string key = std::string(net::outbound_key_prefix) + target.text();
    registry.insert_session(key, net::ConnectedPeer{target.text(), "outbound", unix_now(), std::nullopt,
                                                    std::nullopt, false});
    registry.update_target(target, [&](net::PeerTarget& t) {
        t.connected = true;
        t.last_attempt = attempt;
        t.last_error.reset();
    });
    auto connection = run_connection(context, std::move(*stream), key, std::nullopt, context.relay.subscribe(), shutdown);
    Status ended = co_await std::move(connection);
    registry.disconnect(key);
    if (claim) claim->release();
    // Both flags are cleared together. An orderly end leaves a reason too, so the target shows why
    // it is not connected.
    registry.update_target(target, [&](net::PeerTarget& t) {
        t.connected = false;
        t.verified = false;
        t.last_error = ended ? std::string("connection closed") : ended.error().chain();
    });
}

}  // namespace

// The context and target are taken by value, so they live in this coroutine's frame for as long as
// the passes that refer to them.
asio::awaitable<void> run_outbound_peer(NetworkContext context, net::PeerAddress target, ShutdownReceiver shutdown) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (shutdown.current() || shutdown.closed()) co_return;
        co_await one_pass(context, target, shutdown);
        // Asked after each pass, failed or not; a true answer ends the loop without a retry.
        if (context.registry.forget_discovered(target)) co_return;
        // Checked after the pass rather than before it, so an answer that changed while the
        // connection ran is taken into account.
        if (context.registry.is_own_address(target)) co_return;
        asio::steady_timer pause(executor, context.timings.outbound_retry);
        auto waited = co_await (pause.async_wait(nothrow) || shutdown.changed());
        // Index 1 means the stop flag's wait ended first. A failed wait or a set flag ends the
        // loop; a change that leaves the flag unset just cuts the pause short.
        if (waited.index() == 1 && (!std::get<1>(waited) || shutdown.current())) co_return;
    }
}

}  // namespace ozra::app::network_service
