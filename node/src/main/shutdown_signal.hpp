#pragma once
// The stop request of the node: SIGINT or SIGTERM. Each HTTP server watches
// for it on a signal set of its own, created before the banner is printed:
// from then on a signal is queued for the set even before its wait begins,
// so a signal sent the moment the desktop shell sees the banner still ends
// in the graceful shutdown.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace ozra::main {

// Watching starts here. Failing to watch SIGTERM prints "listening for
// SIGTERM failed: {}", and the watcher waits for the interrupt alone.
std::shared_ptr<boost::asio::signal_set> watch_shutdown_signals(const boost::asio::any_io_executor& executor);

// Completes at the first signal the set received (now or earlier).
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<boost::asio::signal_set> signals);

}  // namespace ozra::main
