#pragma once
// One admitted connection. Reads and writes are first tried without waiting;
// only an operation that has to wait looks at the deadline, and then waits
// under the connection's one timer. The deadline is the earlier of
//  - the idle deadline: last progress plus the idle timeout, and
//  - the request deadline: the first byte of a request plus the request
//    timeout, so a client trickling one byte just inside the idle timeout
//    cannot keep its permit for ever.
// Past the deadline a waiting operation fails with timed_out; the permit goes
// back when the stream is destroyed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "adapters/http_listener/permits.hpp"

namespace ozra::adapters::http_listener {

using Clock = std::chrono::steady_clock;

struct StreamTimeouts {
    Clock::duration idle = std::chrono::seconds(60);
    Clock::duration request = std::chrono::seconds(120);
};

namespace detail {

class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    StreamCore(boost::asio::ip::tcp::socket socket, Permit permit, StreamTimeouts timeouts);

    void progress_read() noexcept;
    void progress_write() noexcept;
    Clock::time_point deadline() const noexcept;
    bool expired() const noexcept { return Clock::now() >= deadline(); }
    void begin_wait();
    void end_wait() noexcept { --waiting_; }

    boost::asio::ip::tcp::socket socket;
    enum class RequestClock { pending, running, off };
    RequestClock request_clock = RequestClock::pending;
    Clock::time_point request_deadline{};

private:
    void arm();

    boost::asio::steady_timer timer_;
    Permit permit_;
    StreamTimeouts timeouts_;
    Clock::time_point idle_deadline_;
    std::size_t waiting_ = 0;
    bool armed_ = false;
    Clock::time_point armed_at_{};
    std::uint64_t generation_ = 0;
};

// Try once, wait for readiness when the socket would block, and complete
// through the executor (never inside the initiating call).
template <class Buffers, bool Reading>
struct IoOp {
    std::shared_ptr<StreamCore> core;
    Buffers buffers;
    enum class Step { start, waiting, deliver } step = Step::start;
    boost::system::error_code result{};
    std::size_t transferred = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        namespace error = boost::asio::error;
        if (step == Step::deliver) {
            self.complete(result, transferred);
            return;
        }
        bool waited = step == Step::waiting;
        if (waited) {
            core->end_wait();
            if (ec == error::operation_aborted) {
                // The watchdog cancels only once the deadline has passed; any
                // other abort is the caller's cancellation.
                self.complete(core->expired() ? error::timed_out : ec, 0);
                return;
            }
        }
        for (;;) {
            std::size_t n = 0;
            if constexpr (Reading) {
                n = core->socket.read_some(buffers, result);
            } else {
                n = core->socket.write_some(buffers, result);
            }
            if (result == error::interrupted) continue;
            if (result == error::would_block || result == error::try_again) {
                if (core->expired()) {
                    result = error::timed_out;
                    n = 0;
                } else {
                    step = Step::waiting;
                    core->begin_wait();
                    core->socket.async_wait(Reading ? boost::asio::ip::tcp::socket::wait_read
                                                    : boost::asio::ip::tcp::socket::wait_write,
                                            std::move(self));
                    return;
                }
            } else if (n > 0) {
                if constexpr (Reading) {
                    core->progress_read();
                } else {
                    core->progress_write();
                }
            }
            transferred = n;
            break;
        }
        if (waited) {
            self.complete(result, transferred);
        } else {
            step = Step::deliver;
            boost::asio::post(core->socket.get_executor(), std::move(self));
        }
    }
};

}  // namespace detail

class AdmittedStream {
public:
    using executor_type = boost::asio::any_io_executor;

    AdmittedStream(boost::asio::ip::tcp::socket socket, Permit permit, StreamTimeouts timeouts);

    executor_type get_executor() noexcept { return core_->socket.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return core_->socket; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::IoOp<MutableBuffers, true>{core_, buffers}, token, core_->socket);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::IoOp<ConstBuffers, false>{core_, buffers}, token, core_->socket);
    }

    // Closes the sending direction; a socket that is no longer connected
    // counts as done.
    boost::system::error_code shutdown_send() noexcept;

    // The next byte read starts the clock of a new request.
    void await_next_request() noexcept;
    // The whole request has arrived: only the idle deadline holds again.
    void request_received() noexcept;

private:
    std::shared_ptr<detail::StreamCore> core_;
};

}  // namespace ozra::adapters::http_listener
