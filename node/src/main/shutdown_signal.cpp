/*
 * Splits stopping into two steps: registering both signals on one set, then a coroutine that waits
 * on that set. The coroutine takes the shared pointer by value, so its frame keeps the set alive
 * while the wait is pending.
 */
#include "main/shutdown_signal.hpp"

#include <csignal>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/line_writer.hpp"

namespace ozra::main {

std::shared_ptr<boost::asio::signal_set> watch_shutdown_signals(const boost::asio::any_io_executor& executor) {
    auto signals = std::make_shared<boost::asio::signal_set>(executor);
    boost::system::error_code error;
    signals->add(SIGINT, error);
    signals->add(SIGTERM, error);
    if (error) print_error_line("listening for SIGTERM failed: " + error.message());
    return signals;
}

boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<boost::asio::signal_set> signals) {
    boost::system::error_code error;
    // redirect_error stores the result in the local code instead of throwing, so an abort can be
    // told from a signal below.
    co_await signals->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    // An abort of the waiting task is no signal: it unwinds like any aborted wait.
    if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
}

}  // namespace ozra::main
