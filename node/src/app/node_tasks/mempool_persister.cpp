/*
 * Saves the pending entries in a loop that wakes on a timer or on the stop signal. Each timer
 * round compares the mempool revision with the last one saved and calls save_mempool only when
 * they differ. save_mempool hands failures back as a Status and lets only an abort through as a
 * system error, so the loop can print a failed save and carry on.
 */
#include "app/node_tasks/mempool_persister.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/consensus_node/mempool_snapshot.hpp"
#include "app/runtime/blocking.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::node_tasks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

boost::asio::awaitable<Status> save_mempool(SharedNode node, std::filesystem::path path) {
    std::optional<consensus_node::PendingEntries> entries;
    {
        // This block ends before the write begins, which releases the mutex; the write then works
        // on the copy.
        auto guard = co_await node->lock();
        entries.emplace(consensus_node::copy_pending_entries(*guard));
    }
    auto write = [path, entries = std::move(*entries)]() mutable -> Status {
        auto written = consensus_node::write_pending_entries(path, std::move(entries));
        if (!written) return Unexpected{std::move(written).error()};
        return {};
    };
    // Filled on each path that reaches the co_return, so dereferencing it there is valid.
    std::optional<Status> result;
    try {
        result.emplace(co_await runtime::run_blocking(std::move(write)));
    } catch (const boost::system::system_error& e) {
        // The persister itself being aborted unwinds it; anything else is a
        // write that ended without a result.
        if (e.code() == asio::error::operation_aborted) throw;
        result.emplace(Unexpected{Error(e.what()).context("mempool save task failed")});
    } catch (const std::exception& e) {
        result.emplace(Unexpected{Error(e.what()).context("mempool save task failed")});
    }
    co_return std::move(*result);
}

boost::asio::awaitable<void> persist_mempool(SharedNode node, std::filesystem::path path,
                                             runtime::WatchReceiver<bool> stop,
                                             std::chrono::steady_clock::duration interval) {
    // Empty until the first good save, and an empty optional equals no number, so the first check
    // saves even at revision 0.
    std::optional<std::uint64_t> last_saved_revision;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        const auto woke = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
        // A stop that arrives together with the timer may lose the race
        // inside the wait; the flag and the closed sender still show it.
        if (woke.index() == 1 || stop.current() || stop.closed()) {
            // Saves without looking at the revision, and tries only once: a failure is printed and
            // the task still ends.
            const Status saved = co_await save_mempool(node, path);
            if (!saved) print_error_line("saving mempool on shutdown failed: " + saved.error().chain());
            co_return;
        }
        // Read before save_mempool locks again, so a change in between costs at most one extra
        // save. If 7 is read and the pools reach 8 before the copy, the file holds 8 but 7 is
        // recorded, and the next check saves again. Reading it after the save could mark an
        // unsaved change as saved.
        std::uint64_t revision = 0;
        {
            auto guard = co_await node->lock();
            revision = guard->mempool_revision();
        }
        if (last_saved_revision == revision) continue;
        const Status saved = co_await save_mempool(node, path);
        if (saved)
            last_saved_revision = revision;
        else
            print_error_line("saving mempool failed: " + saved.error().chain());
    }
}

}  // namespace ozra::app::node_tasks
