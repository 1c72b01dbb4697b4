#pragma once
// Reads of the screen-data store, each run on the runtime's blocking pool so
// that no request task waits on SQLite. The task owns a copy of the store
// handle (a path) and its arguments, prints nothing and retries nothing: it
// hands back the rows or the store's error chain, or says that the task
// itself failed, and the handler chooses the answer.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "app/explorer/view_records.hpp"
#include "app/runtime/blocking.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace ozra::app::explorer {

using adapters::consensus_ui_store::ConsensusUiStore;

// The blocking task ended without handing back a result (it threw, or the
// runtime shut down before it ran).
struct BlockingTaskFailed {
    std::string message;
};

template <class T>
using StoreRead = Result<Outcome<T>, BlockingTaskFailed>;

// Runs `read(store)` on the blocking pool. A cancelled request still ends
// with operation_aborted; the task then runs on and its result is dropped.
template <class F>
auto read_store(ConsensusUiStore store, F read)
    -> boost::asio::awaitable<StoreRead<typename std::invoke_result_t<F&, const ConsensusUiStore&>::value_type>> {
    using Rows = typename std::invoke_result_t<F&, const ConsensusUiStore&>::value_type;
    auto job = [store = std::move(store), read = std::move(read)]() mutable { return read(store); };
    try {
        co_return StoreRead<Rows>(co_await runtime::run_blocking(std::move(job)));
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
        co_return Unexpected<BlockingTaskFailed>{BlockingTaskFailed{error.what()}};
    } catch (const std::exception& error) {
        co_return Unexpected<BlockingTaskFailed>{BlockingTaskFailed{error.what()}};
    }
}

// The length of each ranking of the public statistics.
inline constexpr std::uint64_t LEADERBOARD_LENGTH = 25;

// The newest projected Heartbeat rows below `before_height` (all when absent), at most `limit`.
boost::asio::awaitable<StoreRead<std::vector<adapters::consensus_ui_store::UiHeartbeat>>> read_heartbeats(
    ConsensusUiStore store, std::optional<std::uint64_t> before_height, std::uint64_t limit);
// The stored detail text of one block (64 lowercase hex digits); none when not projected.
boost::asio::awaitable<StoreRead<std::optional<std::string>>> read_block_detail(ConsensusUiStore store,
                                                                                std::string block_hash);
// The JSON answer of the same rows, kept by the store until it changes.
boost::asio::awaitable<StoreRead<std::shared_ptr<const std::string>>> read_heartbeats_json(
    ConsensusUiStore store, std::optional<std::uint64_t> before_height, std::uint64_t limit);
// The window's totals with the 25 best Heartbeat miners and Ledger winners,
// kept by the store until it changes.
boost::asio::awaitable<StoreRead<std::shared_ptr<const adapters::consensus_ui_store::UiLeaderboards>>>
read_leaderboards(ConsensusUiStore store, PublicStatsWindow window);
// Metric rows, highest first: the newest `limit`, or the sampled series without one.
boost::asio::awaitable<StoreRead<std::vector<adapters::consensus_ui_store::UiMetric>>> read_metrics(
    ConsensusUiStore store, std::optional<std::uint64_t> limit);
// Their JSON answer, kept by the store until it changes.
boost::asio::awaitable<StoreRead<std::shared_ptr<const std::string>>> read_metrics_json(
    ConsensusUiStore store, std::optional<std::uint64_t> limit);

}  // namespace ozra::app::explorer
