/*
 * Keeps a connection's deadlines and the one timer that enforces them. When a socket operation
 * would block, IoOp calls begin_wait, which arms the timer; its handler cancels the socket once
 * the deadline has passed, and IoOp reports that abort as timed_out. Progress only moves the
 * stored deadlines and leaves the timer alone.
 */
#include "adapters/http_listener/admitted_stream.hpp"

#include <algorithm>

namespace ozra::adapters::http_listener {
namespace detail {

StreamCore::StreamCore(boost::asio::ip::tcp::socket socket_in, Permit permit, StreamTimeouts timeouts)
    : socket(std::move(socket_in)),
      timer_(socket.get_executor()),
      permit_(std::move(permit)),
      timeouts_(timeouts),
      idle_deadline_(Clock::now() + timeouts.idle) {
    boost::system::error_code ignored;
    // IoOp tries read_some and write_some first and relies on would_block coming back instead of a
    // stalled thread.
    socket.non_blocking(true, ignored);
}

void StreamCore::progress_read() noexcept {
    auto now = Clock::now();
    idle_deadline_ = now + timeouts_.idle;
    // Later bytes of the same request leave request_deadline where the first one put it.
    if (request_clock == RequestClock::pending) {
        request_clock = RequestClock::running;
        request_deadline = now + timeouts_.request;
    }
}

void StreamCore::progress_write() noexcept { idle_deadline_ = Clock::now() + timeouts_.idle; }

Clock::time_point StreamCore::deadline() const noexcept {
    if (request_clock == RequestClock::running) return std::min(idle_deadline_, request_deadline);
    return idle_deadline_;
}

void StreamCore::begin_wait() {
    ++waiting_;
    arm();
}

// The timer is moved only when it would fire too late; when it fires early
// (the deadline moved on) it looks again and re-arms.
void StreamCore::arm() {
    auto at = deadline();
    // Armed for second 60, with progress at 50 moving the deadline to 110: nothing is touched
    // here, and the handler re-arms at 60.
    if (armed_ && armed_at_ <= at) return;
    armed_ = true;
    armed_at_ = at;
    auto generation = ++generation_;
    timer_.expires_at(at);
    // The weak pointer keeps a pending timer from holding the core, and with it the permit, alive.
    timer_.async_wait([weak = weak_from_this(), generation](boost::system::error_code) {
        auto core = weak.lock();
        // Moving the expiry aborts the older wait, but its handler still runs; the generation
        // stops it from clearing the newer wait's armed_.
        if (!core || core->generation_ != generation) return;
        core->armed_ = false;
        if (core->waiting_ == 0) return;
        if (core->expired()) {
            boost::system::error_code ignored;
            core->socket.cancel(ignored);
            return;
        }
        core->arm();
    });
}

}  // namespace detail

AdmittedStream::AdmittedStream(boost::asio::ip::tcp::socket socket, Permit permit, StreamTimeouts timeouts)
    : core_(std::make_shared<detail::StreamCore>(std::move(socket), std::move(permit), timeouts)) {}

boost::system::error_code AdmittedStream::shutdown_send() noexcept {
    boost::system::error_code ec;
    core_->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec == boost::asio::error::not_connected) ec = {};
    return ec;
}

void AdmittedStream::await_next_request() noexcept {
    core_->request_clock = detail::StreamCore::RequestClock::pending;
}

void AdmittedStream::request_received() noexcept {
    core_->request_clock = detail::StreamCore::RequestClock::off;
}

}  // namespace ozra::adapters::http_listener
