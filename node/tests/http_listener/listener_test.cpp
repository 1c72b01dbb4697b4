// Admission over real loopback sockets: permits, the over-cap close, the idle
// and whole-request deadlines, a stalled reader, and the pause after a failed
// accept. The client is the raw-socket one; a wait is bounded, never timed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "adapters/http_listener/admitted_listener.hpp"
#include "support/raw_socket.hpp"

namespace ozra::adapters::http_listener {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RawSocket;

using Handler = std::function<asio::awaitable<void>(AdmittedStream&)>;

// Echoes what it reads; a line feed ends a "request", so the request clock
// restarts with the next byte.
asio::awaitable<void> echo_lines(AdmittedStream& stream) {
    char buffer[4096];
    for (;;) {
        std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        if (std::string_view(buffer, n).find('\n') != std::string_view::npos) {
            stream.request_received();
            stream.await_next_request();
        }
        co_await asio::async_write(stream, asio::buffer(buffer, n), asio::use_awaitable);
    }
}

// Writes without end, to a client that may stop reading.
asio::awaitable<void> flood(AdmittedStream& stream) {
    std::string chunk(65536, 'x');
    for (;;) co_await asio::async_write(stream, asio::buffer(chunk), asio::use_awaitable);
}

// A listener on 127.0.0.1 port 0 serving each admitted connection with one
// handler; it records how each connection ended, after its stream (and so
// its permit) is gone.
class TestServer {
public:
    TestServer(std::size_t permits, ListenerTimings timings, Handler handler)
        : listener_(asio::ip::tcp::acceptor(context_, {asio::ip::address_v4::loopback(), 0}), permits, timings),
          handler_(std::move(handler)) {
        asio::co_spawn(context_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    ~TestServer() {
        context_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return listener_.local_endpoint().port(); }

    // The end of the count-th connection (1-based), once it has ended.
    boost::system::error_code wait_end(std::size_t count) {
        std::unique_lock lock(mutex_);
        bool ended = changed_.wait_for(lock, test::SOCKET_BOUND, [&] { return ends_.size() >= count; });
        if (!ended) ADD_FAILURE() << "connection " << count << " did not end";
        return ended ? ends_[count - 1] : boost::system::error_code{};
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            Admitted admitted = co_await listener_.accept();
            auto executor = admitted.stream.get_executor();
            asio::co_spawn(executor, serve(std::make_unique<AdmittedStream>(std::move(admitted.stream))),
                           asio::detached);
        }
    }

    asio::awaitable<void> serve(std::unique_ptr<AdmittedStream> stream) {
        boost::system::error_code ec;
        try {
            co_await handler_(*stream);
        } catch (const boost::system::system_error& error) {
            ec = error.code();
        }
        stream.reset();
        std::lock_guard lock(mutex_);
        ends_.push_back(ec);
        changed_.notify_all();
    }

    asio::io_context context_;
    AdmittedListener listener_;
    Handler handler_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<boost::system::error_code> ends_;
};

ListenerTimings timings(Clock::duration idle, Clock::duration request = 120s) {
    return ListenerTimings{StreamTimeouts{idle, request}, 100ms};
}

// A connection the server serves: a line comes back.
void expect_served(RawSocket& client) {
    ASSERT_TRUE(client.send("ping\n"));
    auto reply = client.read_until("ping\n");
    EXPECT_EQ(reply.bytes, "ping\n");
}

// A connection over the cap: closed, and not one byte written to it.
void expect_refused(RawSocket& client) {
    auto reply = client.read_until_closed();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
}

TEST(AdmittedListener, TheConnectionOverTheCapIsClosedSilentlyAndTheNextServedOnceOneCloses) {
    TestServer server(OPERATOR_PERMITS, timings(60s), echo_lines);
    std::vector<RawSocket> open;
    for (std::size_t i = 0; i < OPERATOR_PERMITS; ++i) {
        open.emplace_back(server.port());
        expect_served(open.back());
    }
    RawSocket over(server.port());
    expect_refused(over);

    open.front().close();
    EXPECT_EQ(server.wait_end(1), asio::error::eof);
    RawSocket next(server.port());
    expect_served(next);
    RawSocket over_again(server.port());
    expect_refused(over_again);
}

TEST(AdmittedListener, EachListenerHasItsOwnPermits) {
    TestServer first(1, timings(60s), echo_lines);
    TestServer second(1, timings(60s), echo_lines);
    RawSocket holder(first.port());
    expect_served(holder);
    RawSocket refused(first.port());
    expect_refused(refused);
    RawSocket other(second.port());
    expect_served(other);
}

TEST(AdmittedListener, ASilentClientIsCutAtTheIdleDeadlineAndItsPermitComesBack) {
    TestServer server(1, timings(300ms), echo_lines);
    auto start = Clock::now();
    RawSocket silent(server.port());
    auto reply = silent.read_until_closed();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(server.wait_end(1), asio::error::timed_out);
    RawSocket next(server.port());
    expect_served(next);
}

// Lines `pace` apart for `length` on a new connection, each answered before
// the next is sent. The server's silence between two lines is at most the time
// from the start of one to the answer of the next (from the connect for the
// first); `longest` is the longest of those the client saw, counting the one
// the cut fell in. A cut with `longest` under half the deadline is the
// server's fault; a longer pause is the machine's (a loaded one can hold a
// thread for a second), and the caller makes the run again.
struct PacedRun {
    bool served = true;
    Clock::duration longest{};
};
PacedRun paced_lines(std::uint16_t port, Clock::duration pace, Clock::duration length,
                     std::optional<RawSocket>& client) {
    PacedRun run;
    auto start = Clock::now();
    client.emplace(port);
    auto previous = start;
    while (Clock::now() - start < length) {
        const auto line_start = Clock::now();
        const bool sent = client->send("ping\n");
        run.longest = std::max(run.longest, Clock::now() - previous);
        if (!sent || client->read_until("ping\n").bytes != "ping\n") {
            run.served = false;
            return run;
        }
        run.longest = std::max(run.longest, Clock::now() - previous);
        previous = line_start;
        std::this_thread::sleep_for(pace);  // the client's pace, not a synchronisation
    }
    return run;
}

// Paced runs until one in which the client kept its pace, at most `attempts`;
// the count-th connection of the server is the last run's.
PacedRun kept_pace(std::uint16_t port, Clock::duration deadline, Clock::duration length,
                   std::optional<RawSocket>& client, std::size_t& count) {
    PacedRun run;
    for (int attempt = 0; attempt < 20; ++attempt) {
        run = paced_lines(port, 50ms, length, client);
        ++count;
        if (run.longest < deadline / 2) return run;
        client.reset();
    }
    ADD_FAILURE() << "the client never kept its pace: the machine is too busy for this check";
    return run;
}

TEST(AdmittedListener, ProgressMovesTheIdleDeadline) {
    TestServer server(1, timings(1s), echo_lines);
    std::optional<RawSocket> client;
    std::size_t count = 0;
    // Three idle timeouts long in all, never one without progress.
    const PacedRun run = kept_pace(server.port(), 1s, 3s, client, count);
    EXPECT_TRUE(run.served) << "cut although the longest silence was "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(run.longest).count() << " ms";
    auto quiet = client->read_until_closed();
    EXPECT_TRUE(quiet.closed);
    EXPECT_EQ(server.wait_end(count), asio::error::timed_out);
}

TEST(AdmittedListener, ARequestTrickledInsideTheIdleTimeoutIsCutAtTheRequestDeadline) {
    TestServer server(1, timings(1s, 2500ms), echo_lines);
    RawSocket trickler(server.port());
    auto start = Clock::now();
    bool closed = false;
    // One byte every 100 ms, never a line feed: the idle deadline alone
    // would keep this connection for ever.
    while (!closed && Clock::now() - start < test::SOCKET_BOUND) {
        if (!trickler.send("a")) break;
        auto echoed = trickler.read_some();
        closed = echoed.closed;
        std::this_thread::sleep_for(100ms);  // the client's pace
    }
    if (!closed) closed = trickler.read_until_closed().closed;
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, 2500ms);
    EXPECT_EQ(server.wait_end(1), asio::error::timed_out);
    RawSocket next(server.port());
    expect_served(next);
}

TEST(AdmittedListener, CompleteRequestsRestartTheRequestClock) {
    TestServer server(1, timings(1s, 1s), echo_lines);
    std::optional<RawSocket> client;
    std::size_t count = 0;
    const PacedRun run = kept_pace(server.port(), 1s, 3s, client, count);
    EXPECT_TRUE(run.served) << "cut although the longest request took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(run.longest).count() << " ms";
}

TEST(AdmittedListener, AReaderThatStopsReadingIsCutAtTheIdleDeadline) {
    TestServer server(1, timings(300ms), flood);
    RawSocket stalled(server.port());
    stalled.shrink_receive_buffer();
    EXPECT_EQ(server.wait_end(1), asio::error::timed_out);
    stalled.close();
    TestServer echo(1, timings(300ms), echo_lines);
    RawSocket next(echo.port());
    expect_served(next);
}

TEST(AdmittedListener, ASilentClientIsCutAfterTheRealSixtySeconds) {
    TestServer server(1, ListenerTimings{}, echo_lines);
    auto start = Clock::now();
    RawSocket silent(server.port());
    // Ten times the deadline: only a listener that never cuts reaches it.
    auto reply = silent.read_until_closed(std::chrono::milliseconds(600'000));
    EXPECT_TRUE(reply.closed);
    EXPECT_GE(Clock::now() - start, 60s);
    // The idle deadline cut it, not another end.
    EXPECT_EQ(server.wait_end(1), asio::error::timed_out);
}

// In a child with no free file descriptor the pending connection can never be
// accepted: the listener must print one line per failure and pause between
// them, not spin.
TEST(AdmittedListener, AFailedAcceptIsPrintedAndPausedNotSpun) {
    int port_pipe[2];
    int error_pipe[2];
    ASSERT_EQ(pipe(port_pipe), 0);
    ASSERT_EQ(pipe(error_pipe), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(error_pipe[1], STDERR_FILENO);
        asio::io_context context;
        AdmittedListener listener(asio::ip::tcp::acceptor(context, {asio::ip::address_v4::loopback(), 0}), 1);
        std::uint16_t port = listener.local_endpoint().port();
        int lowest_free = dup(0);
        close(lowest_free);
        rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
        setrlimit(RLIMIT_NOFILE, &limit);
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(2);
        asio::co_spawn(
            context, [&]() -> asio::awaitable<void> { co_await listener.accept(); }, asio::detached);
        context.run();
        _exit(0);
    }
    close(port_pipe[1]);
    close(error_pipe[1]);
    std::uint16_t port = 0;
    ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    RawSocket pending(port);

    std::string lines;
    std::size_t count = 0;
    auto first = Clock::time_point{};
    auto deadline = Clock::now() + test::SOCKET_BOUND;
    while (count < 6 && Clock::now() < deadline) {
        pollfd wanted{error_pipe[0], POLLIN, 0};
        if (poll(&wanted, 1, 1000) <= 0) continue;
        char buffer[512];
        ssize_t n = read(error_pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            lines += buffer[i];
            if (buffer[i] == '\n' && ++count == 1) first = Clock::now();
        }
    }
    auto sixth = Clock::now();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(port_pipe[0]);
    close(error_pipe[0]);

    ASSERT_GE(count, 6u) << lines;
    EXPECT_EQ(lines.substr(0, lines.find('\n')), "accepting an HTTP connection failed: Too many open files");
    // Five pauses of 100 ms lie between the first line and the sixth.
    EXPECT_GE(sixth - first, 450ms);
}

}  // namespace
}  // namespace ozra::adapters::http_listener
