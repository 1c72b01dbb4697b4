#include "app/network_service/connection.hpp"

#include <array>
#include <memory>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/consensus_network/connection_rules.hpp"
#include "adapters/consensus_network/line_buffer.hpp"
#include "adapters/consensus_network/line_io.hpp"
#include "adapters/consensus_p2p/line.hpp"
#include "app/network_service/dispatch.hpp"
#include "app/network_service/group_abort.hpp"
#include "app/runtime/doorbell.hpp"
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
    // This connection's part of the budget of unfinished lines; kept past the
    // rounds so that the end can tell whether the budget chose it.
    std::unique_ptr<net::LineBudget::Share> line_share;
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
    const auto executor = co_await asio::this_coro::executor;
    // The relay, the stop signal and both timers ring one bell, so that a round
    // waits for readability and the bell only: two operations, not one
    // coroutine per event to be started and torn down for every line. A ring
    // only makes the round look at everything again, so early or merged rings
    // are harmless.
    const auto bell = std::make_shared<runtime::Doorbell>();
    relay.attach(bell);
    shutdown.attach(bell);
    const auto ring_on_expiry = [bell](const boost::system::error_code& ec) {
        if (!ec) bell->ring();
    };
    // Both on this task's strand, like the socket.
    asio::steady_timer hello_timer(executor, Clock::now() + timings.hello_period);
    hello_timer.async_wait(ring_on_expiry);
    asio::steady_timer deadline_timer(executor);
    std::optional<Clock::time_point> deadline_armed;
    const net::SessionActivity* activity = c.inbound ? &c.inbound->activity : nullptr;
    // Chosen by the budget while another connection grew, this one ends at
    // once: cancelling the socket's operations ends a wait for readability
    // and a write to a peer that does not read alike (a wait elsewhere ends
    // by itself, and the next round sees the choice). The cancel runs on this
    // task's strand and only while the rounds run. Ringing the bell alone
    // would not do: it cannot end a write that a peer never reads; it ends a
    // wait for room. A round that waits for room waits for the bell, which
    // the budget rings once bytes come back.
    const auto rounds_alive = std::make_shared<bool>(true);
    if (c.context.line_budget) {
        c.line_share = c.context.line_budget->open(
            [alive = std::weak_ptr<bool>(rounds_alive), executor, socket = &c.socket, bell] {
                bell->ring();
                asio::post(executor, [alive, socket] {
                    boost::system::error_code ignored;
                    if (alive.lock()) socket->cancel(ignored);
                });
            },
            [bell] { bell->ring(); });
    }
    net::LineBuffer line(c.line_share.get());

    for (;;) {
        if (shutdown.closed() || shutdown.current()) co_return Status{};
        if (c.line_share && c.line_share->ended()) co_return Unexpected<Error>{net::line_budget_exceeded()};
        // The relay comes before the timer and the reader in any case.
        if (relay.ready()) {
            const auto received = co_await relay.recv();
            if (std::holds_alternative<runtime::Closed>(received)) co_return Status{};
            if (const auto* relayed = std::get_if<RelayedEnvelope>(&received)) {
                // Encoded once where it was published; every connection writes the same line.
                Status written = co_await net::write_line(c.socket, relayed->line(), timings.write_piece);
                if (!written) co_return written;
            }
            continue;
        }
        if (hello_timer.expiry() <= Clock::now()) {
            if (Status sent = co_await write_hello(c, nonce.value()); !sent) co_return sent;
            hello_timer.expires_at(Clock::now() + timings.hello_period);
            hello_timer.async_wait(ring_on_expiry);
        }
        auto progress = reader.take_available(line, net::line_limit(session->peer_hello.has_value()));
        if (!progress) co_return Unexpected<Error>{std::move(progress).error()};
        if (!*progress || **progress == LineReader::Progress::waiting_for_room) {
            const auto now = Clock::now();
            const auto deadline = deadlines.round_deadline(now, !line.empty());
            if (deadline <= now) co_return fail("peer timed out");
            // Moved only when the deadline comes nearer; one that went
            // further away is seen when the timer rings early.
            if (!deadline_armed || *deadline_armed <= now || deadline < *deadline_armed) {
                deadline_timer.expires_at(deadline);
                deadline_timer.async_wait(ring_on_expiry);
                deadline_armed = deadline;
            }
            if (*progress) {
                // The socket stays readable while its bytes wait in the reader: only the bell counts.
                auto [bell_error] = co_await bell->async_wait(asio::as_tuple(asio::use_awaitable));
                (void)bell_error;
                co_await end_if_aborted();
                continue;
            }
            auto group = asio::experimental::make_parallel_group(
                c.socket.async_wait(asio::ip::tcp::socket::wait_read, asio::deferred),
                bell->async_wait(asio::deferred));
            auto [order, read_error, bell_error] =
                co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)bell_error;
            co_await end_if_aborted();
            if (order[0] == 0 && read_error)
                co_return Unexpected<Error>{
                    Error(read_error.message(), {ErrorCode::Domain::os, read_error.value()}).context("reading P2P envelope")};
            continue;
        }
        switch (**progress) {
            case LineReader::Progress::closed:
                co_return Status{};
            case LineReader::Progress::deadline:
                co_return fail("peer timed out");
            case LineReader::Progress::line_started:
            case LineReader::Progress::waiting_for_room:
                continue;
            case LineReader::Progress::complete_line:
                break;
        }
        deadlines.line_completed(Clock::now());
        auto decoded = p2p::decode_line(line.view());
        line.clear();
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

// A connection that ends without a fault waits briefly for the peer to close
// its side, taking what it still sends: closing over unread bytes would reset
// the connection, and a peer whose last line crossed our end would see an
// error instead of the end.
asio::awaitable<void> linger(asio::ip::tcp::socket& socket) {
    constexpr std::size_t byte_bound = 65536;
    const auto until = Clock::now() + std::chrono::seconds(1);
    std::array<char, 4096> unread;
    for (std::size_t taken = 0; taken < byte_bound;) {
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        const std::size_t n = socket.read_some(asio::buffer(unread), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto readable = co_await net::wait_readable(socket, until);
            if (!readable || !*readable) co_return;
            continue;
        }
        if (ec || n == 0) co_return;
        taken += n;
    }
}

}  // namespace

asio::awaitable<Status> run_connection(NetworkContext context, asio::ip::tcp::socket stream, std::string session_key,
                                       std::optional<InboundSide> inbound, RelayReceiver relay_receiver,
                                       ShutdownReceiver shutdown) {
    Connection c{std::move(context), std::move(stream), std::move(session_key), std::move(inbound)};
    Status outcome = co_await drive(c, relay_receiver, shutdown);
    // Whatever the rounds ended with (a cancelled wait, say), the budget's choice is the cause.
    if (c.line_share && c.line_share->ended()) outcome = Unexpected<Error>{net::line_budget_exceeded()};
    boost::system::error_code ignored;
    c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    if (outcome) co_await linger(c.socket);
    c.socket.close(ignored);
    co_return outcome;
}

}  // namespace ozra::app::network_service
