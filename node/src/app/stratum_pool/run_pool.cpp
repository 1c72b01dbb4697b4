/*
 * Runs the pool's listener as a series of periods, each with its own acceptor, work board,
 * connection slots and sessions. `run_pool` opens the port for the current settings and hands over
 * to `listen`, which accepts connections until the enabled flag or port changes. The period's
 * tasks are then stopped before shared state is cleared and the next period begins. `seen`, the
 * last change count handled, is passed through both loops so that a change made during a switch is
 * noticed afterwards.
 */
#include "app/stratum_pool/run_pool.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/stratum_pool/connection_slots.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::stratum_pool {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Taking the pointer by value keeps the board alive in this coroutine's frame while its member
// coroutine runs.
asio::awaitable<void> refresher(std::shared_ptr<WorkBoard> board) { co_await board->refresh_forever(); }

// The accept side, kept outstanding like a session's read: an accepted
// connection that arrives together with a settings change is not dropped.
struct AcceptSide {
    // These plain fields have no lock: the accept handler and `listen` must run on the same
    // strand. `in_flight` keeps a second accept from starting beside the first.
    bool in_flight = false;
    // Set by the handler and cleared by `listen`; while true, `ec` and `socket` hold a result not
    // yet taken.
    bool done = false;
    error_code ec;
    std::optional<tcp::socket> socket;
    runtime::WatchSender<std::uint64_t> signal{0};
    std::uint64_t completions = 0;
};

// Call it only with no accept in flight and the last result taken. The handler owns a share of
// `side`, so it can still finish after `listen` has returned.
void start_accept(tcp::acceptor& acceptor, const std::shared_ptr<AcceptSide>& side,
                  const asio::any_io_executor& strand) {
    side->in_flight = true;
    acceptor.async_accept(asio::bind_executor(strand, [side](const error_code& ec, tcp::socket socket) {
        side->in_flight = false;
        side->done = true;
        side->ec = ec;
        // Filled on failure too, so `listen` can move the socket out before it looks at `ec`.
        side->socket.emplace(std::move(socket));
        // Sent last, when the result is complete for the woken loop.
        side->signal.send(++side->completions);
    }));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return RemoteAddress{endpoint.address(), endpoint.port()}.text();
}

// Waits for a settings change this task has not applied: true, or false when
// the handle's notifier is closed.
asio::awaitable<bool> next_change(runtime::WatchReceiver<std::uint64_t>& changes, std::uint64_t& seen) {
    // The count decides, not the receiver's own mark, which a wait in `listen` may already have
    // moved. Several changes collapse into one: with `seen` at 3 and the count at 5, this returns
    // once and sets 5.
    for (;;) {
        const std::uint64_t now = changes.current();
        if (now != seen) {
            seen = now;
            co_return true;
        }
        if (changes.closed()) co_return false;
        co_await changes.changed();
    }
}

enum class PeriodEnd { restart, closed };

// One listening period on an open acceptor: until the enabled flag or the
// port changes (restart) or the notifier closes.
asio::awaitable<PeriodEnd> listen(PoolTask& task, tcp::acceptor& acceptor, runtime::WatchReceiver<std::uint64_t>& changes,
                                  std::uint64_t& seen, const PoolPreference& applied,
                                  runtime::TaskGroup& tasks) {
    const auto executor = co_await asio::this_coro::executor;
    auto board = std::make_shared<WorkBoard>(task.pool, task.node, task.wallet_key, task.settings);
    auto slots = std::make_shared<ConnectionSlots>(task.settings.max_connections, task.settings.max_connections_per_ip);
    tasks.spawn(executor, refresher(board));
    auto side = std::make_shared<AcceptSide>();
    auto accepted = side->signal.subscribe();
    for (;;) {
        tasks.drop_finished();
        // Looked at before the settings, so a connection that arrived with a change still gets its
        // session started.
        if (side->done) {
            side->done = false;
            tcp::socket socket = std::move(*side->socket);
            side->socket.reset();
            // A cancelled accept ends the period as an exception, which `run_pool` rethrows after
            // cleaning up.
            if (side->ec == asio::error::operation_aborted) throw boost::system::system_error(side->ec);
            if (side->ec) {
                // Without the pause, a lasting failure such as running out of file descriptors
                // would make this loop spin.
                asio::steady_timer pause(executor, task.settings.accept_pause);
                co_await pause.async_wait(asio::use_awaitable);
                continue;
            }
            error_code ec;
            const tcp::endpoint remote = socket.remote_endpoint(ec);
            // The endpoint can fail when the peer has already left; the slot is then not asked
            // for, since there is no address to count.
            if (ec || !slots->acquire(remote.address())) {
                socket.close(ec);
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            auto session = std::make_unique<Session>(task.pool, board,
                                                     RemoteAddress{remote.address(), remote.port()}, slots);
            // Spawned into the group, so the stop at the end of the period covers this session
            // too.
            tasks.spawn(executor, Session::serve(std::move(session), std::move(socket)));
            continue;
        }
        if (changes.current() != seen) {
            // The count is taken before the settings are read: a change in between shows up as a
            // new count next time round. A change of mode or fee alone keeps the listener open.
            seen = changes.current();
            const PoolPreference now = task.pool.preference();
            if (now.enabled != applied.enabled || now.port != applied.port) co_return PeriodEnd::restart;
            continue;
        }
        if (changes.closed()) co_return PeriodEnd::closed;
        if (!side->in_flight) start_accept(acceptor, side, executor);
        // Whichever wait ends first cancels the other, but not the accept, which lives in `side`.
        // The result is ignored because the loop checks the state again.
        co_await (accepted.changed() || changes.changed());
    }
}

}  // namespace

asio::awaitable<void> run_pool(PoolTask task) {
    const auto executor = co_await asio::this_coro::executor;
    auto changes = task.pool.subscribe_changes();
    // Read before the settings below, so a change in between causes at most one extra round and is
    // not missed.
    std::uint64_t seen = changes.current();
    runtime::TaskGroup tasks;
    for (;;) {
        const PoolPreference applied = task.pool.preference();
        if (!applied.enabled) {
            task.pool.set_listener_status(std::nullopt, std::nullopt);
            if (!co_await next_change(changes, seen)) co_return;
            continue;
        }
        tcp::acceptor acceptor(executor);
        error_code ec;
        const tcp::endpoint endpoint(task.bind_address, applied.port);
        acceptor.open(endpoint.protocol(), ec);
        // Must be set before the bind; on POSIX systems it lets a restart reuse a port whose old
        // connections are still in TIME_WAIT.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // Any failed step skips the later ones and lands here. There is no timed retry: the port
        // is tried again after the next settings change, even one that saves the same values.
        if (ec) {
            task.pool.set_listener_status(
                "cannot open port " + std::to_string(applied.port) + ": " + ec.message(), std::nullopt);
            if (!co_await next_change(changes, seen)) co_return;
            continue;
        }
        const std::string local = endpoint_text(acceptor.local_endpoint());
        print_line("mining pool: Stratum listener on " + local);
        task.pool.set_listener_status(std::nullopt, local);

        std::exception_ptr stopped;
        PeriodEnd end = PeriodEnd::restart;
        try {
            end = co_await listen(task, acceptor, changes, seen, applied, tasks);
        } catch (...) {
            // Kept for later, because C++ does not allow `co_await` inside a catch handler and the
            // cleanup below has to wait.
            stopped = std::current_exception();
        }
        // An aborted task refuses every further wait, the group's stop
        // included; the restart must still wait for its tasks.
        co_await asio::this_coro::reset_cancellation_state();
        // Restart, close and abort alike: no task of this period may outlive
        // it, so none writes into the pool's state afterwards.
        co_await tasks.stop();
        // Only after the stop, or a session still running could put its row back.
        task.pool.clear_miners();
        acceptor.close(ec);
        task.pool.set_work_error(std::nullopt);
        if (stopped) std::rethrow_exception(stopped);
        if (end == PeriodEnd::closed) co_return;
    }
}

runtime::TaskHandle start_pool(const asio::any_io_executor& executor, PoolTask task) {
    return runtime::spawn(executor, run_pool(std::move(task)));
}

// The abort only asks; the join waits until `run_pool` has finished its cleanup, its sessions' end
// included.
asio::awaitable<void> stop_pool(const runtime::TaskHandle& task) {
    task.abort();
    co_await task.join();
}

}  // namespace ozra::app::stratum_pool
