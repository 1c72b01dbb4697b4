#include "app/network_service/connection.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/consensus_network/connection_rules.hpp"
#include "adapters/consensus_network/line_io.hpp"
#include "adapters/consensus_p2p/line.hpp"
#include "app/network_service/dispatch.hpp"
#include "app/network_service/group_abort.hpp"
#include "consensus/network.hpp"

namespace ozra::app::network_service {

namespace asio = boost::asio;
namespace net = adapters::consensus_network;
namespace p2p = adapters::consensus_p2p;
using Clock = std::chrono::steady_clock;
using net::LineReader;

asio::awaitable<p2p::Hello> build_hello(const NetworkContext& context, const std::string& session_key,
                                        std::uint64_t nonce) {
    p2p::Hello hello;
    {
        auto node = co_await context.node->lock();
        const auto& tip = node->chain().tip();
        hello.height = tip.height;
        hello.tip_hash = tip.block_hash;
    }
    const auto& params = consensus::chain_params();
    hello.protocol_version = p2p::PROTOCOL_VERSION;
    hello.network_id = std::string(params.network_id);
    hello.genesis_hash = params.genesis_hash;
    if (auto advertised = context.advertisement.get()) hello.listen_addr = advertised->text();
    hello.known_peers = context.registry.known_peers_for_hello(session_key);
    hello.node_nonce = nonce;
    co_return hello;
}

namespace {

struct Connection {
    NetworkContext context;
    asio::ip::tcp::socket socket;
    std::string key;
    std::optional<InboundSide> inbound;
    std::size_t discovery_budget = 2;
};

// The checks a peer's Hello passes before the session sees it; an error ends
// the connection.
Status check_hello(Connection& c, const p2p::Hello& hello) {
    net::PeerRegistry& registry = c.context.registry;
    if (hello.node_nonce && registry.is_own_nonce(*hello.node_nonce)) {
        registry.mark_own_session(c.key);
        return fail("connected to this node itself");
    }
    registry.update_hello(c.key, hello.height, hello.tip_hash);
    const auto advertised = c.context.advertisement.get();
    if (!hello.validate()) return Status{};  // the session refuses it again and says why
    if (net::is_own_endpoint(advertised, hello.listen_addr)) return fail("connected to this node itself");
    registry.verify_outbound(c.key);
    registry.discover_hello_peers(hello.known_peers, advertised, c.discovery_budget);
    if (c.inbound && hello.listen_addr) {
        if (auto candidate = net::listen_address_candidate(c.inbound->remote.ip, *hello.listen_addr))
            (void)registry.discover_target(*candidate, advertised);
    }
    return Status{};
}

// The read of a round, in a form the wait over all events can hold empty.
asio::awaitable<std::optional<Outcome<LineReader::Progress>>> read_part(LineReader& reader, std::string& line,
                                                                        std::size_t limit, Clock::time_point deadline) {
    co_return co_await reader.read_line_part(line, limit, deadline);
}

asio::awaitable<Status> write_hello(Connection& c, std::uint64_t nonce) {
    const p2p::Hello hello = co_await build_hello(c.context, c.key, nonce);
    const p2p::Envelope envelope{hello};
    co_return co_await net::write_envelope(c.socket, envelope, c.context.timings.write_piece);
}

asio::awaitable<Status> drive(Connection& c, RelayReceiver& relay, ShutdownReceiver& shutdown) {
    boost::system::error_code ec;
    c.socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return Unexpected<Error>{Error(ec.message(), {ErrorCode::Domain::os, ec.value()}).context("enabling P2P TCP_NODELAY")};
    LineReader reader(c.socket);
    const net::SessionNonce nonce = c.context.registry.open_session_nonce();
    if (Status sent = co_await write_hello(c, nonce.value()); !sent) co_return sent;

    auto session = std::make_shared<PeerSession>();
    const NetworkTimings& timings = c.context.timings;
    net::ConnectionDeadlines deadlines(Clock::now(), timings.read);
    std::string line;
    const auto executor = co_await asio::this_coro::executor;
    // On this task's strand: when it wins a round, the cancellation of the
    // other waits then runs there too and never beside one of them.
    asio::steady_timer hello_timer(executor, Clock::now() + timings.hello_period);
    const net::SessionActivity* activity = c.inbound ? &c.inbound->activity : nullptr;

    auto forward = [&](const runtime::Received<RelayedEnvelope>& received) -> asio::awaitable<std::optional<Status>> {
        if (std::holds_alternative<runtime::Closed>(received)) co_return Status{};
        if (const auto* relayed = std::get_if<RelayedEnvelope>(&received)) {
            // Encoded once where it was published; every connection writes the same line.
            Status written = co_await net::write_line(c.socket, relayed->line(), timings.write_piece);
            if (!written) co_return written;
        }
        co_return std::nullopt;
    };

    for (;;) {
        if (shutdown.closed() || shutdown.current()) co_return Status{};
        // Envelopes already waiting are forwarded without a wait over every
        // event: the relay comes before the timer and the reader in any case.
        if (relay.ready()) {
            auto received = co_await relay.recv();
            auto forwarded = forward(received);
            if (auto ended = co_await std::move(forwarded)) co_return std::move(*ended);
            continue;
        }
        std::optional<Outcome<LineReader::Progress>> progress;
        if (!line.empty() && line.back() == '\n') {
            // A line that an earlier round completed while another event won it.
            progress.emplace(LineReader::Progress::complete_line);
        } else {
            const auto deadline = deadlines.round_deadline(Clock::now(), !line.empty());
            const std::size_t limit = net::line_limit(session->peer_hello.has_value());
            // One wait over every event. Losing a round costs none of them
            // anything: the reader keeps its bytes in `line` and its buffer,
            // the stop flag and the timer are looked at again, and a relayed
            // envelope that was taken is written below whoever won.
            auto group = asio::experimental::make_parallel_group(
                asio::co_spawn(executor, shutdown.changed(), asio::deferred),
                asio::co_spawn(executor, relay.recv(), asio::deferred), hello_timer.async_wait(asio::deferred),
                asio::co_spawn(executor, read_part(reader, line, limit, deadline), asio::deferred));
            auto [order, stop_error, stop_changed, relay_error, received, hello_error, read_error, read] =
                co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)stop_error;
            (void)stop_changed;
            (void)hello_error;
            co_await end_if_aborted();
            if (shutdown.closed() || shutdown.current()) co_return Status{};
            if (!relay_error) {
                auto forwarded = forward(received);
                if (auto ended = co_await std::move(forwarded)) co_return std::move(*ended);
            }
            if (hello_timer.expiry() <= Clock::now()) {
                if (Status sent = co_await write_hello(c, nonce.value()); !sent) co_return sent;
                hello_timer.expires_at(Clock::now() + timings.hello_period);
            }
            // A read that lost the round may have been cut short by the
            // cancellation; what it gathered is in `line` and is seen again.
            if (order[0] == 3 && !read_error && read) progress.emplace(std::move(*read));
        }
        if (!progress) continue;
        if (!*progress) co_return Unexpected<Error>{std::move(*progress).error()};
        switch (**progress) {
            case LineReader::Progress::closed:
                co_return Status{};
            case LineReader::Progress::deadline:
                co_return fail("peer timed out");
            case LineReader::Progress::line_started:
                continue;
            case LineReader::Progress::complete_line:
                break;
        }
        deadlines.line_completed(Clock::now());
        std::string complete = std::exchange(line, std::string());
        auto decoded = p2p::decode_line(complete);
        complete = std::string();
        if (!decoded) co_return Unexpected<Error>{std::move(decoded).error()};
        if (const auto* hello = decoded->get_if<p2p::Hello>()) {
            if (Status checked = check_hello(c, *hello); !checked) co_return checked;
        }
        // Named first: g++ 12 destroys an owning temporary of a co_await expression twice.
        DispatchTarget target{c.context, c.socket, c.key, activity, session};
        auto dispatch = dispatch_envelope(std::move(target), std::move(*decoded));
        Status dispatched = co_await std::move(dispatch);
        if (!dispatched) co_return dispatched;
    }
}

}  // namespace

asio::awaitable<Status> run_connection(NetworkContext context, asio::ip::tcp::socket stream, std::string session_key,
                                       std::optional<InboundSide> inbound, RelayReceiver relay_receiver,
                                       ShutdownReceiver shutdown) {
    Connection c{std::move(context), std::move(stream), std::move(session_key), std::move(inbound)};
    Status outcome = co_await drive(c, relay_receiver, shutdown);
    boost::system::error_code ignored;
    c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    c.socket.close(ignored);
    co_return outcome;
}

}  // namespace ozra::app::network_service
