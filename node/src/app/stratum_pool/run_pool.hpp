#pragma once
// The pool task. It follows the pool settings by itself: while the pool is
// disabled it waits for a change; while enabled it listens on the bind
// address and the settings' port, runs the work board's refresher and one
// session task per admitted miner, and reports its state in the pool status
// (`listening`, `error`, `work_error`). A change of the enabled flag or the
// port stops everything it runs, closes the port and starts over; a change
// of the fee alone only reaches the jobs built from then on.
//
// For the node program:
//   PoolHandle pool(load_pool(...) or the defaults, data_dir / "pool.json");
//   runtime::TaskHandle task = start_pool(runtime.executor(),
//       PoolTask{pool, node, wallet_key});      // 0.0.0.0 by default
//   ... give copies of `pool` to the HTTP state ...
//   co_await stop_pool(task);   // at shutdown: the listener, the refresher
//                               // and every session have ended when it returns
// run_pool prints "mining pool: Stratum listener on {}" each time it opens
// the port; its failures go to the status, not to a stream.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/node_tasks/shared_node.hpp"
#include "app/runtime/task.hpp"
#include "app/runtime/task_group.hpp"
#include "app/stratum_pool/pool_handle.hpp"
#include "app/stratum_pool/pool_settings.hpp"
#include "app/stratum_pool/session.hpp"
#include "app/stratum_pool/work_board.hpp"

namespace ozra::app::stratum_pool {

struct PoolTask {
    PoolHandle pool;
    node_tasks::SharedNode node;
    WalletKey wallet_key;
    // Every IPv4 address of the host unless told otherwise (tests use loopback).
    boost::asio::ip::address bind_address = boost::asio::ip::address_v4::any();
    PoolSettings settings{};
};

// Runs until aborted. On abort it aborts the refresher and every session and
// waits until each has ended before it ends itself.
boost::asio::awaitable<void> run_pool(PoolTask task);

// Spawns run_pool on the runtime that owns `executor`.
runtime::TaskHandle start_pool(const boost::asio::any_io_executor& executor, PoolTask task);

// Aborts the pool task and waits until it has ended (and with it the
// refresher and every session).
boost::asio::awaitable<void> stop_pool(const runtime::TaskHandle& task);

}  // namespace ozra::app::stratum_pool
