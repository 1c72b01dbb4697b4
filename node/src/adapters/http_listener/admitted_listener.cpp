/*
 * Accepts TCP connections and hands on those that get a permit without waiting. One accept call
 * loops past failed attempts and surplus connections until it can return a stream that takes over
 * both socket and permit. Closing the acceptor or cancelling the wait ends the loop with an
 * operation_aborted exception.
 */
#include "adapters/http_listener/admitted_listener.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "base/line_writer.hpp"

namespace ozra::adapters::http_listener {

namespace asio = boost::asio;

AdmittedListener::AdmittedListener(asio::ip::tcp::acceptor acceptor, std::size_t permits, ListenerTimings timings)
    : acceptor_(std::move(acceptor)), permits_(permits), timings_(timings) {}

asio::awaitable<Admitted> AdmittedListener::accept() {
    for (;;) {
        // Each connection on a strand of its own: its timer and its
        // operations never run at once on a multi-threaded runtime.
        asio::ip::tcp::socket socket(asio::make_strand(acceptor_.get_executor()));
        asio::ip::tcp::endpoint remote;
        boost::system::error_code ec;
        co_await acceptor_.async_accept(socket, remote, asio::redirect_error(asio::use_awaitable, ec));
        // The acceptor may have been closed although this accept ended otherwise; looping again
        // would then be pointless.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (ec) {
            print_error_line("accepting an HTTP connection failed: " + ec.message());
            // Without the pause, a lasting error such as running out of descriptors would spin
            // this loop and flood the log.
            asio::steady_timer pause(acceptor_.get_executor(), timings_.accept_pause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            continue;
        }
        auto permit = permits_.try_take();
        if (!permit) {
            // Closed at once rather than queued, so the loop stays free to accept the next
            // connection.
            socket.close(ec);
            continue;
        }
        co_return Admitted{AdmittedStream(std::move(socket), std::move(*permit), timings_.stream), remote};
    }
}

asio::ip::tcp::endpoint AdmittedListener::local_endpoint() const { return acceptor_.local_endpoint(); }

// A pending accept completes with operation_aborted. The error code overload keeps close from
// throwing.
void AdmittedListener::close() noexcept {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace ozra::adapters::http_listener
