#pragma once
// Keeps mempool.json in step with the pools: a check every few seconds that
// saves when the mempool revision moved since the last good save, and one
// last save when start-up signals the stop.

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "app/node_tasks/shared_node.hpp"
#include "app/runtime/watch.hpp"
#include "base/error.hpp"

namespace ozra::app::node_tasks {

inline constexpr std::chrono::milliseconds kMempoolCheckInterval{5000};

// Copies the pools under the node mutex, then writes the file on the blocking
// pool without it. A write that ends without a result fails with "mempool
// save task failed" over the reason.
boost::asio::awaitable<Status> save_mempool(SharedNode node, std::filesystem::path path);

// Runs until `stop` changes (its sender dropped included), then saves once
// more and ends. Failures print one line to standard error and are retried at
// the next check; the task never ends on an error. `interval` is the pause
// between checks.
boost::asio::awaitable<void> persist_mempool(SharedNode node, std::filesystem::path path,
                                             runtime::WatchReceiver<bool> stop,
                                             std::chrono::steady_clock::duration interval = kMempoolCheckInterval);

}  // namespace ozra::app::node_tasks
