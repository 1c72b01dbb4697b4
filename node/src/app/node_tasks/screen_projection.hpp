#pragma once
// Keeps ui.sqlite3 in step with the active chain: a pass every 250 ms looks
// whether the tip moved since the last successful write and, if so, computes
// the rows under the node mutex and writes them on the blocking pool without
// it, so the mutex is never held across the SQLite write.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "base/bytes.hpp"

namespace ozra::app::node_tasks {

inline constexpr std::chrono::milliseconds kProjectionPause{250};

// Runs until it is aborted. `last_projected` is the tip hash the store holds
// already. A failed pass prints one line to standard error and is retried
// from the chain of that moment after the pause; the task never ends on an
// error.
boost::asio::awaitable<void> run_screen_projection(SharedNode node, adapters::consensus_ui_store::ConsensusUiStore store,
                                                   Hash32 last_projected);

}  // namespace ozra::app::node_tasks
