// Writing P2P lines: the writers beside the line reader of line_io.cpp,
// apart from it so that the reader's coverage under its fuzz target counts
// the reader alone.

#include "adapters/consensus_network/line_io.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "adapters/consensus_network/socket_error.hpp"
#include "adapters/consensus_p2p/line.hpp"

namespace ozra::adapters::consensus_network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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
                co_return Unexpected<Error>{os_error_of(ec).context("writing P2P envelope")};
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
            co_return Unexpected<Error>{os_error_of(write_error).context("writing P2P envelope")};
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
