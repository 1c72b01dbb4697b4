#include "adapters/consensus_network/line_io.hpp"

#include "adapters/consensus_p2p/line.hpp"

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ozra::adapters::consensus_network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

Error system_error(const boost::system::error_code& ec) { return Error(ec.message(), {ErrorCode::Domain::os, ec.value()}); }

}  // namespace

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
                return Unexpected<Error>{system_error(ec).context("reading P2P envelope")};
            }
            if (n == 0) return line.empty() ? Progress::closed : Progress::complete_line;
            begin_ = 0;
            end_ = n;
        }
        const char* first = buffer_.data() + begin_;
        const char* last = buffer_.data() + end_;
        const char* lf = std::find(first, last, '\n');
        const bool ends_line = lf != last;
        const std::size_t take = static_cast<std::size_t>((ends_line ? lf + 1 : last) - first);
        if (line.size() + take > limit)
            return Unexpected<Error>{Error("P2P line exceeds limit", {ErrorCode::Domain::os, EINVAL})};
        const bool was_empty = line.empty();
        switch (line.append(first, take)) {
            case Grant::taken:
                break;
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
    if (waited.index() == 1) co_return false;
    if (auto [wait_error] = std::get<0>(waited); wait_error)
        co_return Unexpected<Error>{system_error(wait_error).context("reading P2P envelope")};
    co_return true;
}

asio::awaitable<Status> write_line(asio::ip::tcp::socket& socket, std::string_view line,
                                   std::chrono::milliseconds piece_timeout) {
    for (std::size_t offset = 0; offset < line.size();) {
        std::size_t piece = std::min(write_piece_size, line.size() - offset);
        // What the socket takes at once meets any deadline: only the rest of
        // the piece waits, under a timer (most relayed lines go out whole here).
        boost::system::error_code ec;
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        if (!ec) {
            const std::size_t taken = socket.write_some(asio::buffer(line.data() + offset, piece), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
                co_return Unexpected<Error>{system_error(ec).context("writing P2P envelope")};
            if (!ec) {
                offset += taken;
                piece -= taken;
                if (piece == 0) continue;
            }
        }
        asio::steady_timer timer(socket.get_executor(), piece_timeout);
        // A write that loses to the timer ends the connection, so what it
        // already wrote no longer matters.
        auto raced = co_await (asio::async_write(socket, asio::buffer(line.data() + offset, piece), nothrow) ||
                               timer.async_wait(nothrow));
        if (raced.index() == 1) {
            auto [timer_error] = std::get<1>(raced);
            Error elapsed(timer_error ? timer_error.message() : std::string("deadline has elapsed"));
            co_return Unexpected<Error>{std::move(elapsed).context("peer stopped reading")};
        }
        if (auto [write_error, written] = std::get<0>(raced); write_error)
            co_return Unexpected<Error>{system_error(write_error).context("writing P2P envelope")};
        offset += piece;
    }
    co_return Status{};
}

asio::awaitable<Status> write_envelope(asio::ip::tcp::socket& socket, const consensus_p2p::Envelope& envelope,
                                       std::chrono::milliseconds piece_timeout) {
    auto line = consensus_p2p::encode_line(envelope);
    if (!line) co_return Unexpected<Error>{std::move(line.error())};
    co_return co_await write_line(socket, *line, piece_timeout);
}

}  // namespace ozra::adapters::consensus_network
