#pragma once
// Lines over one TCP connection: reading within a deadline and a length limit
// without ever losing a byte to a lost race, and writing in pieces that each
// must leave within their own time.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapters/consensus_network/line_buffer.hpp"
#include "adapters/consensus_p2p/envelope.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_network {

inline constexpr std::size_t read_buffer_size = 8192;
inline constexpr std::size_t handshake_line_limit = 16384;
inline constexpr std::size_t write_piece_size = 65536;
inline constexpr std::chrono::seconds write_piece_timeout{30};

// The read direction of a connection with its 8,192-byte buffer. Waiting is
// for readability only, so a deadline that wins a round cancels a wait, never
// a read: what arrived is in the caller's line or still in the buffer.
class LineReader {
public:
    explicit LineReader(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

    enum class Progress {
        complete_line,  // `line` holds a whole line, its LF included when one came
        line_started,   // the first bytes of a line arrived, the line is unfinished
        closed,         // the peer closed its direction between lines
        deadline,       // nothing more came before the deadline
        // The line's next bytes need memory that the line budget has no room
        // for yet; they stay in the reader until the budget tells of room.
        waiting_for_room,
    };

    // Gathers the next part of a line into `line`; a line longer than `limit`,
    // LF included, is an error, and so is a growth the line budget refuses.
    boost::asio::awaitable<Outcome<Progress>> read_line_part(LineBuffer& line, std::size_t limit,
                                                             std::chrono::steady_clock::time_point deadline);

    // The same without waiting: nothing (and `line` unchanged) when no byte
    // is buffered and the socket has none to give now.
    Outcome<std::optional<Progress>> take_available(LineBuffer& line, std::size_t limit);

private:
    boost::asio::ip::tcp::socket& socket_;
    std::array<char, read_buffer_size> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Waits until the socket has something to read (bytes or its end): true, or
// false once `deadline` passed first. Waiting is for readability only, so a
// deadline that wins takes nothing from the socket.
boost::asio::awaitable<Outcome<bool>> wait_readable(boost::asio::ip::tcp::socket& socket,
                                                    std::chrono::steady_clock::time_point deadline);

// Writes a whole line in pieces of at most 64 KiB, each within `piece_timeout`
// of the start of its own write.
boost::asio::awaitable<Status> write_line(boost::asio::ip::tcp::socket& socket, std::string_view line,
                                          std::chrono::milliseconds piece_timeout = write_piece_timeout);

// Encodes the envelope (an encoding error is returned as it is and nothing is
// written) and writes its line.
boost::asio::awaitable<Status> write_envelope(boost::asio::ip::tcp::socket& socket,
                                              const consensus_p2p::Envelope& envelope,
                                              std::chrono::milliseconds piece_timeout = write_piece_timeout);

}  // namespace ozra::adapters::consensus_network
