/*
 * Takes lines ended by LF from a TCP socket through a small buffer. The coroutine first lets
 * take_available use up what has already arrived, and only when that finds nothing does it suspend
 * in wait_readable until the socket is readable or the deadline passes. Between calls, begin_ and
 * end_ mark the buffered bytes not yet handed to a line, so the start of a following line is kept
 * for the next call.
 */
#include "adapters/consensus_network/line_io.hpp"

#include "adapters/consensus_network/socket_error.hpp"

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ozra::adapters::consensus_network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Outcome<std::optional<LineReader::Progress>> LineReader::take_available(LineBuffer& line, std::size_t limit) {
    for (;;) {
        if (begin_ == end_) {
            boost::system::error_code ec;
            if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
            std::size_t n = socket_.read_some(asio::buffer(buffer_), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
            if (ec == asio::error::eof) {
                n = 0;
            } else if (ec) {
                return Unexpected<Error>{os_error_of(ec).context("reading P2P envelope")};
            }
            // The end of the stream also ends an unfinished line: its bytes count as complete
            // without an LF.
            if (n == 0) return line.empty() ? Progress::closed : Progress::complete_line;
            begin_ = 0;
            end_ = n;
        }
        const char* first = buffer_.data() + begin_;
        const char* last = buffer_.data() + end_;
        const char* lf = std::find(first, last, '\n');
        const bool ends_line = lf != last;
        const std::size_t take = static_cast<std::size_t>((ends_line ? lf + 1 : last) - first);
        // Checked before the append, so the line never grows past the limit: with 16,380 bytes
        // held and a limit of 16,384, a take of 5 is refused.
        if (line.size() + take > limit)
            return Unexpected<Error>{Error("P2P line exceeds limit", {ErrorCode::Domain::os, EINVAL})};
        const bool was_empty = line.empty();
        switch (line.append(first, take)) {
            case Grant::taken:
                break;
            // begin_ has not moved, so the next call offers the same bytes again.
            case Grant::wait:
                return Progress::waiting_for_room;
            case Grant::ended:
                return Unexpected<Error>{line_budget_exceeded()};
        }
        begin_ += take;
        if (ends_line) return Progress::complete_line;
        if (was_empty) return Progress::line_started;
    }
}

asio::awaitable<Outcome<LineReader::Progress>> LineReader::read_line_part(LineBuffer& line, std::size_t limit,
                                                                          std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto taken = take_available(line, limit);
        if (!taken) co_return Unexpected<Error>{std::move(taken).error()};
        if (*taken) co_return **taken;
        // Reached only with the buffer empty; readiness of the socket says nothing of bytes
        // already taken from it.
        auto readable = co_await wait_readable(socket_, deadline);
        if (!readable) co_return Unexpected<Error>{std::move(readable).error()};
        if (!*readable) co_return Progress::deadline;
    }
}

asio::awaitable<Outcome<bool>> wait_readable(asio::ip::tcp::socket& socket,
                                             std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(socket.get_executor(), deadline);
    auto waited =
        co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, nothrow) || timer.async_wait(nothrow));
    // Index 1 is the timer: the deadline came first and the wait on the socket was cancelled.
    if (waited.index() == 1) co_return false;
    if (auto [wait_error] = std::get<0>(waited); wait_error)
        co_return Unexpected<Error>{os_error_of(wait_error).context("reading P2P envelope")};
    co_return true;
}

}  // namespace ozra::adapters::consensus_network
