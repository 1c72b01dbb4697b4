/*
 * Drives the line reader and the line and envelope writers over real loopback TCP connections.
 * Each test builds a Link, whose Asio socket is the side under test and whose raw blocking socket
 * plays the remote node. Link::run blocks the test thread until the coroutine ends, so a peer that
 * must act meanwhile gets its own thread, joined before the results are checked. For reading,
 * read_all loops over short rounds and gathers lines, deadline wins, error and close into one
 * Read.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapters/consensus_network/line_io.hpp"
#include "adapters/consensus_p2p/line.hpp"

namespace ozra::adapters::consensus_network {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain socket peer, independent of Asio, connecting from its own loopback address.
class RawPeer {
public:
    RawPeer(const std::string& source, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    }
    ~RawPeer() { close(); }
    void send(const std::string& bytes) {
        // send() may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a write to a closed connection into an error return; a SIGPIPE would end the whole
        // test program.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // Ends only the sending direction: the other side reads end of stream, while this descriptor
    // can still receive.
    void shut_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        // Resetting fd_ makes a second close, such as the destructor's, do nothing instead of
        // closing a descriptor number that may have been reused.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// One accepted connection on 127.0.0.1 and the raw peer at its other end.
struct Link {
    // Must stay the first member: the acceptor and the socket are built on it and have to be
    // destroyed before it.
    asio::io_context io;
    // Port 0 asks for a free port; the constructor also binds and listens, so local_endpoint()
    // gives the peer a port it can connect to at once.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::unique_ptr<RawPeer> peer;
    tcp::socket socket{io};
    explicit Link(const std::string& source = "127.5.0.1") {
        peer = std::make_unique<RawPeer>(source, acceptor.local_endpoint().port());
        acceptor.accept(socket);
        EXPECT_EQ(socket.remote_endpoint().address().to_string(), source);
    }
    // Runs one coroutine to its end and hands back its result. The optional spares T a default
    // constructor. `body` refers to locals of this call, which is sound because io.run() does not
    // return before the coroutine is done. An exception is rethrown by the completion handler and
    // leaves through io.run(), so `out` is not read then. The io_context is stopped afterwards: a
    // second call on the same Link needs io.restart() first.
    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> out;
        auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); };
        asio::co_spawn(io, body, [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
        return std::move(*out);
    }
};

struct Read {
    std::vector<std::string> lines;
    std::size_t deadline_rounds = 0;
    std::optional<std::string> error;
    bool closed = false;
};

// Reads until the peer closes or an error, counting the rounds that a short
// deadline won (also in `rounds_seen`, for a writer that waits on them); a won
// round simply starts the next one.
asio::awaitable<Read> read_all(tcp::socket& socket, std::size_t limit, std::chrono::milliseconds round,
                               std::atomic<std::size_t>* rounds_seen = nullptr) {
    LineReader reader(socket);
    Read out;
    LineBuffer line;
    for (;;) {
        // The deadline is computed anew for each round, while `line` and `reader` live across
        // rounds, so bytes read before a deadline are still there for the next call.
        auto progress = co_await reader.read_line_part(line, limit, Clock::now() + round);
        if (!progress) {
            out.error = progress.error().chain();
            co_return out;
        }
        switch (*progress) {
            case LineReader::Progress::complete_line:
                out.lines.emplace_back(line.view());
                // Cleared only after a complete line has been copied out. Clearing after a
                // deadline or line_started would drop the start of a line still arriving.
                line.clear();
                break;
            case LineReader::Progress::line_started:
                break;
            case LineReader::Progress::deadline:
                ++out.deadline_rounds;
                if (rounds_seen) rounds_seen->fetch_add(1);
                break;
            case LineReader::Progress::closed:
                out.closed = true;
                co_return out;
        }
    }
}

// Checks that a read cut short by its deadline keeps what it already took: 601 bytes arrive one by
// one while the reader works in rounds of 1 ms.
TEST(LineReader, NoByteLostWhenDeadlinesWinMidLine) {
    Link link;
    std::string line;
    for (int i = 0; i < 600; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    // A slow peer: one byte per write, and at a few places mid-line it goes
    // quiet until the reader has seen a deadline win.
    std::atomic<std::size_t> rounds_seen{0};
    std::thread writer([&] {
        for (std::size_t i = 0; i < line.size(); ++i) {
            link.peer->send(line.substr(i, 1));
            // True for i = 75, 225, 375 and 525, so the writer pauses four times, which is where
            // the lower bound of 4 deadline rounds below comes from.
            if (i % 150 != 75) continue;
            const std::size_t before = rounds_seen.load();
            // Bounds the wait, so a reader that stops reporting deadlines fails the test instead
            // of hanging it.
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (rounds_seen.load() == before && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
        }
        // "third" has no LF: end of stream must deliver it as a last line before the reader
        // reports closed.
        link.peer->send("second\nthird");
        link.peer->shut_write();
    });
    Read read = link.run(read_all(link.socket, handshake_line_limit, 1ms, &rounds_seen));
    writer.join();
    ASSERT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.lines, (std::vector<std::string>{line, "second\n", "third"}));
    EXPECT_GE(read.deadline_rounds, 4u);
    EXPECT_TRUE(read.closed);
}

TEST(LineReader, Limits) {
    struct Case {
        std::size_t length;  // LF included
        bool accepted;
    };
    // The limit counts the LF: a line of exactly the limit is accepted and one byte more is
    // refused.
    for (const Case c : {Case{handshake_line_limit, true}, Case{handshake_line_limit + 1, false}}) {
        Link link;
        std::thread writer([&] {
            link.peer->send(std::string(c.length - 1, 'x') + "\n");
            link.peer->shut_write();
        });
        Read read = link.run(read_all(link.socket, handshake_line_limit, 10s));
        writer.join();
        if (c.accepted) {
            ASSERT_EQ(read.lines.size(), 1u);
            EXPECT_EQ(read.lines[0].size(), c.length);
        } else {
            EXPECT_EQ(read.error, "P2P line exceeds limit");
        }
    }
}

TEST(LineReader, SilenceReachesTheDeadline) {
    Link link;
    LineReader reader(link.socket);
    LineBuffer line;
    const auto started = Clock::now();
    // The peer stays open and silent, so neither data nor a close can end the read before the
    // deadline does.
    auto progress = link.run(reader.read_line_part(line, handshake_line_limit, Clock::now() + 50ms));
    ASSERT_TRUE(progress);
    EXPECT_EQ(*progress, LineReader::Progress::deadline);
    EXPECT_GE(Clock::now() - started, 50ms);
}

TEST(LineWriter, PeerThatStopsReadingEndsTheWrite) {
    Link link;
    int small = 4096;
    ::setsockopt(link.peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // With its LF this makes 8 MiB, against a peer with a small receive buffer that never reads.
    // The write is meant to stall with bytes left over, and the 200 ms limit then has to end it.
    const std::string line(8 * 1024 * 1024 - 1, 'y');
    const std::string whole = line + "\n";
    auto written = link.run(write_line(link.socket, whole, 200ms));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "peer stopped reading");
}

TEST(LineWriter, WholeLineArrives) {
    Link link;
    const std::string line = std::string(200000, 'z') + "\n";
    std::string received;
    // Drains the peer while run() blocks the test thread, as 200001 bytes may not fit in the
    // socket buffers.
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(link.peer->fd(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
            // Stops on the byte count because the sending socket stays open; waiting for end of
            // stream here would block forever.
            if (received.size() == line.size()) break;
        }
    });
    auto written = link.run(write_line(link.socket, line));
    reader.join();
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(received, line);
}

TEST(LineWriter, EnvelopeArrivesWholeAndRefusedOnesWriteNothing) {
    Link link;
    consensus_p2p::Inventory good;
    good.block_hashes.resize(3);
    // One nonzero byte in the middle hash lets the final comparison notice hashes that were lost
    // or moved.
    good.block_hashes[1][0] = 0x5a;
    consensus_p2p::Inventory too_many;
    too_many.block_hashes.resize(consensus_p2p::MAX_INVENTORY_HASHES + 1);
    const consensus_p2p::Envelope refused_envelope{too_many};
    const consensus_p2p::Envelope good_envelope{good};
    const Status refused = link.run(write_envelope(link.socket, refused_envelope));
    // The first run() left the io_context stopped; without a restart the second would return at
    // once with no result.
    link.io.restart();
    const Status sent = link.run(write_envelope(link.socket, good_envelope));
    EXPECT_FALSE(refused);
    ASSERT_TRUE(sent) << sent.error().chain();
    // Gives the recv loop below its end of stream. The envelope is short enough to wait in the
    // socket buffers until then, so no reader thread is needed.
    link.socket.shutdown(tcp::socket::shutdown_send);
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(link.peer->fd(), buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), '\n');
    // A single LF shows that the refused envelope put no line of its own on the wire ahead of the
    // good one.
    EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 1);
    auto decoded = consensus_p2p::decode_line(received);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(*decoded, consensus_p2p::Envelope{good});
}

}  // namespace
}  // namespace ozra::adapters::consensus_network
