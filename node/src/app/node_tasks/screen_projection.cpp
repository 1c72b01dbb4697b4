/*
 * Polls the tip hash and, when it differs from the last one written, prepares a batch from the
 * chain and passes it to write_batch. The hash is recorded only after a good write, so a failure
 * while preparing or writing leaves the old one in place and the next pass starts afresh.
 */
#include "app/node_tasks/screen_projection.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/runtime/blocking.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::node_tasks {

namespace asio = boost::asio;
using adapters::consensus_ui_store::ConsensusUiStore;
using adapters::consensus_ui_store::ProjectionBatch;

namespace {

// Writes the batch on the blocking pool. An abort of the task propagates; a
// write that ends without a result becomes an error.
asio::awaitable<Status> write_batch(ConsensusUiStore store, ProjectionBatch batch) {
    auto write = [store = std::move(store), batch = std::move(batch)] { return store.apply_projection(batch); };
    std::optional<Status> result;
    try {
        result.emplace(co_await runtime::run_blocking(std::move(write)));
    } catch (const boost::system::system_error& e) {
        // Rethrown so that the abort ends the loop in the caller; as a Status it would only be
        // printed and the loop would go on.
        if (e.code() == asio::error::operation_aborted) throw;
        result.emplace(Unexpected{Error(e.what()).context("joining screen-data projection")});
    } catch (const std::exception& e) {
        result.emplace(Unexpected{Error(e.what()).context("joining screen-data projection")});
    }
    co_return std::move(*result);
}

}  // namespace

asio::awaitable<void> run_screen_projection(SharedNode node, ConsensusUiStore store, Hash32 last_projected) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        Hash32 tip{};
        // Empty means the tip has not moved; a held error means that preparing the batch failed.
        std::optional<Outcome<ProjectionBatch>> prepared;
        {
            // The hash and the rows are taken under one lock, so they describe the same chain.
            auto guard = co_await node->lock();
            tip = guard->tip_state().block_hash;
            if (tip != last_projected) prepared.emplace(store.prepare_projection(guard->chain()));
        }
        if (prepared) {
            std::optional<Status> written;
            if (*prepared)
                written.emplace(co_await write_batch(store, std::move(**prepared)));
            else
                written.emplace(Unexpected{std::move(*prepared).error()});
            // Records the hash the batch was made from, not the current one: if the tip moves from
            // A to B during the write, A is stored and the next pass sees B as new.
            if (*written)
                last_projected = tip;
            else
                print_error_line("screen-data projection failed: " + written->error().chain());
        }
        // Counted from the end of the pass, so a slow write delays the next look and passes never
        // overlap.
        pause.expires_after(kProjectionPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace ozra::app::node_tasks
