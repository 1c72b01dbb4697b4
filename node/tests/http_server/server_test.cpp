// The server over real loopback sockets with the raw-socket client: keep-alive,
// the head limit, the framing forms refused, 100 Continue, an early answer,
// and the drain. Each hostile request is followed by proof that its permit
// came back: the listener has one permit, and a new client is served.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "adapters/http_server/server.hpp"
#include "node_tasks/stderr_lines.hpp"
#include "support/raw_socket.hpp"

namespace ozra::adapters::http_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RawSocket;

// Program-lifetime bytes for a borrowed body: larger than the socket
// buffers, so that the write is spread over several turns, and no two
// neighbouring kilobytes alike; the last line marks the end.
std::string_view static_bytes() {
    // Built once, on the first call. The numbers jump instead of counting up: 0, 7919, 15838, and
    // at i = 13 the remainder of 102947, which is 2944. The loop stops after fewer than 30,000
    // lines, so the product stays far below the limit of int.
    static const std::string bytes = [] {
        std::string text;
        for (int i = 0; text.size() < 300'000; ++i) text += "line " + std::to_string(i * 7919 % 100'003) + "\n";
        return text + "end of the borrowed bytes\n";
    }();
    return bytes;
}

// One thread runs the context, and with it the listener, the server and the dispatcher. The test
// thread reaches them by posting to the context or through the fields under mutex_; the port is
// copied out beforehand. Members are destroyed in reverse order, so the listener, the timer and
// the server go before the context they were built on.
class TestServer {
public:
    explicit TestServer(http_listener::ListenerTimings timings = {}, std::size_t permits = 1)
        : listener_(asio::ip::tcp::acceptor(context_, {asio::ip::address_v4::loopback(), 0}), permits, timings),
          gate_(context_, asio::steady_timer::time_point::max()),
          server_(listener_, [this](const RequestHead& head) { return dispatch(head); }) {
        // The run is spawned before the thread starts, because a context without work returns from
        // run() at once.
        asio::co_spawn(
            context_,
            [this]() -> asio::awaitable<void> {
                co_await server_.run();
                // Reached only when the server's run has returned, which is what wait_run_ended
                // and run_ended_now look at.
                ran_.set_value();
            },
            asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    ~TestServer() {
        // Stopping leaves suspended handlers where they are instead of finishing them. The join
        // must follow before any member is destroyed, since the thread uses them.
        context_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    HttpServer& server() { return server_; }
    void open_gate() {
        // A timer must not be touched from two threads at once, so the change is posted to the
        // context. Moving the expiry cancels a wait in progress, and a time in the past lets later
        // waits finish immediately: once opened, the gate stays open.
        asio::post(context_, [this] { gate_.expires_at(asio::steady_timer::time_point::min()); });
    }
    void wait_slow_entered() {
        std::unique_lock lock(mutex_);
        // The flag is tested under the lock, so it does not matter whether the request came in
        // before or after this call. A failed ASSERT leaves only this helper, not the test that
        // called it.
        ASSERT_TRUE(changed_.wait_for(lock, test::SOCKET_BOUND, [&] { return slow_entered_; }));
    }
    // The signal of the request in /slow.
    Cancellation slow_cancellation() {
        // The signal is copied out under the lock, so the caller can watch its copy without
        // holding up the server thread.
        std::lock_guard lock(mutex_);
        return slow_cancellation_;
    }
    bool wait_run_ended() { return ran_future_.wait_for(test::SOCKET_BOUND) == std::future_status::ready; }
    // A wait of zero only looks; neither of these two calls uses the future up, so they can be
    // repeated.
    bool run_ended_now() { return ran_future_.wait_for(0s) == std::future_status::ready; }
    // Lets the one server thread run every handler that is ready: each turn
    // queues behind what the turn before made ready.
    void settle() {
        // A posted handler runs after those already queued, so each turn lets one more round of
        // follow-up work through. The wait has no bound: call this only while the context still
        // has work, as with a request held in /slow, or the posted handler would not run.
        for (int turn = 0; turn < 32; ++turn) {
            std::promise<void> reached;
            asio::post(context_, [&reached] { reached.set_value(); });
            reached.get_future().wait();
        }
    }

private:
    static Response answer(unsigned status, std::string body) {
        Response response;
        response.status = status;
        response.body = std::move(body);
        return response;
    }

    // Runs on the server thread once a head has been read. A Response is the answer given on the
    // head alone, whereas a BodyStep asks for the body to be read first. The route starts as 404
    // and a matching target replaces it.
    asio::awaitable<Route> dispatch(const RequestHead& head) {
        Route route = answer(404, "");
        if (head.target == "/hello") route = answer(200, "hello");
        if (head.target == "/static") {
            Response borrowed;
            borrowed.fields = {{"content-type", "text/plain"}};
            // Only a view is handed over, so the bytes must outlive the write; those of
            // static_bytes() last as long as the program.
            borrowed.static_body = static_bytes();
            // The body is still set for HEAD, because its size is what Content-Length has to
            // declare.
            borrowed.omit_body = head.method == "HEAD";
            route = std::move(borrowed);
        }
        if (head.target == "/refuse") route = answer(403, "");
        if (head.target == "/echo") {
            BodyStep step;
            // The limit is inclusive: a body of 16 bytes is echoed and one of 17 is answered with
            // 413.
            step.limit = 16;
            step.handle = [](std::string body) -> asio::awaitable<Response> {
                Response echoed = answer(200, "got:" + body);
                co_return echoed;
            };
            route = std::move(step);
        }
        // The message matters: the fault test expects it after "internal fault: " on standard
        // error.
        if (head.target == "/fault") throw std::runtime_error("test state lock poisoned");
        if (head.target == "/slow") {
            {
                // The inner block ends the lock before the wait below. Held across the suspension,
                // it would shut the test thread out until the gate opened.
                std::lock_guard lock(mutex_);
                slow_entered_ = true;
                // Stored under the same lock as the flag, so a test that has seen the entry reads
                // the signal of that very request.
                slow_cancellation_ = head.cancellation;
                changed_.notify_all();
            }
            boost::system::error_code ignored;
            // open_gate ends this wait by cancelling it, which would throw without the redirected
            // error. The outcome is ignored because either way the gate is open.
            co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            route = answer(200, "slow");
        }
        co_return route;
    }

    asio::io_context context_;
    http_listener::AdmittedListener listener_;
    // Copied while the object is being built, so port() has no need to touch the listener once the
    // server thread is using it.
    std::uint16_t port_ = listener_.local_endpoint().port();
    asio::steady_timer gate_;
    HttpServer server_;
    std::promise<void> ran_;
    // Must stay below ran_: members are initialised in the order they are declared, and this one
    // takes its future from the promise.
    std::future<void> ran_future_ = ran_.get_future();
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool slow_entered_ = false;
    Cancellation slow_cancellation_;
};

// The signal is a flag with nothing to wait on: look at it until it is
// raised, within the bound.
bool wait_raised(const Cancellation& cancellation) {
    // Gives false when the bound passes, so a signal that is not raised fails the caller's check
    // instead of hanging the test.
    auto end = std::chrono::steady_clock::now() + test::SOCKET_BOUND;
    while (!cancellation.raised()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";

// Searching backwards from position 0 can match only at the start, so the rest of a long answer is
// not scanned.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A client the listener admitted. With one permit, the connection before
// may still hold it for a moment after its client closed: a connection
// closed with nothing written is the over-cap close, so try again until one
// is admitted (the event the tests wait for), within the bound.
RawSocket admitted(std::uint16_t port, const std::string& request) {
    auto end = std::chrono::steady_clock::now() + test::SOCKET_BOUND;
    for (;;) {
        RawSocket client(port);
        client.send(request);
        pollfd wanted{client.fd(), POLLIN, 0};
        // A connection that shows nothing within the bound is handed back as it is. A request held
        // in /slow takes this way: it is admitted but sends no byte, so the call lasts for the
        // whole bound.
        if (poll(&wanted, 1, static_cast<int>(test::SOCKET_BOUND.count())) <= 0) return client;
        char first = 0;
        // Peeking leaves the byte in the socket, so the caller still reads the answer from its
        // first character. A result of 0 is a close without an answer, and the request is then
        // sent again on a new connection.
        ssize_t n = recv(client.fd(), &first, 1, MSG_PEEK);
        // Past the bound even a refused client is returned; the caller's own checks then fail, and
        // the loop cannot run for ever.
        if (n > 0 || std::chrono::steady_clock::now() > end) return client;
    }
}

// A new client is served: the permit of the one before came back.
void expect_served(std::uint16_t port) {
    // Goes through admitted because the client before may have closed only a moment ago and its
    // permit may still be on the way back.
    RawSocket client = admitted(port, kHello);
    auto reply = client.read_until("hello");
    EXPECT_TRUE(starts_with(reply.bytes, "HTTP/1.1 200 OK\r\n")) << reply.bytes;
}

TEST(HttpServer, KeepsTheConnectionAliveUntilTheClientAsksToClose) {
    TestServer server;
    RawSocket client(server.port());
    // All three requests use the same socket, so an answer to the second already shows that the
    // connection was kept.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(kHello));
        auto reply = client.read_until("hello");
        EXPECT_TRUE(starts_with(reply.bytes, "HTTP/1.1 200 OK\r\n")) << reply.bytes;
        EXPECT_FALSE(reply.closed);
    }
    // The request for closing must be honoured in two ways: the answer carries Connection: close,
    // and the server then really ends the connection.
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    auto last = client.read_until_closed();
    EXPECT_TRUE(last.closed);
    EXPECT_NE(last.bytes.find("Connection: close\r\n"), std::string::npos) << last.bytes;
    client.close();
    expect_served(server.port());
}

TEST(HttpServer, ABorrowedBodyIsSentWholeAndAHeadAnswerCarriesOnlyItsLength) {
    struct Case {
        const char* method;
        bool body_sent;
    };
    const std::string length_field = "Content-Length: " + std::to_string(static_bytes().size()) + "\r\n";
    for (const Case& c : {Case{"GET", true}, Case{"HEAD", false}}) {
        SCOPED_TRACE(c.method);
        TestServer server(http_listener::ListenerTimings{}, 2);
        RawSocket client(server.port());
        // With a small receive buffer the server cannot hand over the whole body in one write and
        // has to go on as the client reads.
        client.shrink_receive_buffer();
        // The next request on the same connection must start right after
        // the answer's declared end.
        ASSERT_TRUE(client.send(std::string(c.method) + " /static HTTP/1.1\r\nHost: a\r\n\r\n" + kHello));
        // This text first occurs at the end of the second answer: the borrowed lines end in a bare
        // line feed, so the body cannot contain it.
        auto reply = client.read_until("\r\n\r\nhello");
        ASSERT_FALSE(reply.closed) << reply.bytes.substr(0, 200);
        const auto head_end = reply.bytes.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        // The two extra characters keep the line end of the last field, so the Content-Length
        // search, which includes that line end, works wherever the field stands.
        const std::string head = reply.bytes.substr(0, head_end + 2);
        EXPECT_TRUE(starts_with(head, "HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(head.find(length_field), std::string::npos) << head;
        const std::string rest = reply.bytes.substr(head_end + 4);
        // The borrowed text holds no status line, so the first one found is that of the second
        // answer. For HEAD it must sit at position 0, which makes the part before it empty.
        const auto next = rest.find("HTTP/1.1 200 OK\r\n");
        ASSERT_NE(next, std::string::npos);
        EXPECT_EQ(rest.substr(0, next), c.body_sent ? std::string(static_bytes()) : std::string());
    }
}

TEST(HttpServer, HostileRequestsAreRefusedAndClosedAndGiveTheirPermitBack) {
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
    };
    const std::string big_cookie(70'000, 'c');
    // 65,536 less 200 is 65,336 bytes of padding. The request line, Host, the cookie's name and
    // the line ends add 42, so that head has 65,378 bytes, 158 under the limit.
    const std::string head_at_limit_pad(64 * 1024 - 200, 'c');
    // Each case pairs a request with the status line it must get. Chunk sizes are hexadecimal, so
    // the chunk announced as 11 holds 17 bytes, one over the limit of /echo. In the last three
    // cases the excess sits in the chunk framing or the trailer, after a head that is itself
    // short, and it counts against the head limit all the same.
    const Case cases[] = {
        {"head over 64 KiB", "GET /hello HTTP/1.1\r\nHost: a\r\nCookie: " + big_cookie + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"length beside chunked",
         "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"chunked beside length",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"two different lengths",
         "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 "},
        {"coding other than chunked",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabcd", "HTTP/1.1 400 "},
        {"coding before chunked",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 "},
        {"body over the handler's limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n" +
                                              std::string(17, 'b'),
         "HTTP/1.1 413 "},
        {"chunked body over the handler's limit",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'b') +
             "\r\n0\r\n\r\n",
         "HTTP/1.1 413 "},
        {"malformed head", "GET /hello HTTP/1.1\r\nHost a\r\n\r\n", "HTTP/1.1 400 "},
        {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
        {"chunk extension past the head limit",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + big_cookie, "HTTP/1.1 431 "},
        {"chunk-size line past the head limit",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(70'000, '0'),
         "HTTP/1.1 431 "},
        {"trailer past the head limit",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\nx-t: " + big_cookie,
         "HTTP/1.1 431 "},
    };
    // One server with a single permit serves the whole table, so a permit lost in one case would
    // show up as a failure in that same case.
    TestServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket client = admitted(server.port(), c.request);
        // Reading up to the close checks both halves at once: the refusal is written, and the
        // connection is not kept for another request.
        auto reply = client.read_until_closed();
        EXPECT_TRUE(reply.closed);
        EXPECT_TRUE(starts_with(reply.bytes, c.status_line)) << reply.bytes.substr(0, 80);
        client.close();
        expect_served(server.port());
    }
    // A head just inside the limit is served.
    RawSocket inside = admitted(server.port(), "GET /hello HTTP/1.1\r\nHost: a\r\nCookie: " + head_at_limit_pad + "\r\n\r\n");
    // The counterpart to the first case: without it, a limit set far too low would still pass the
    // table.
    EXPECT_TRUE(starts_with(inside.read_until("hello").bytes, "HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServer, BodiesAreReadUpToTheLimitPlainAndChunked) {
    TestServer server;
    RawSocket client(server.port());
    // Exactly the limit of /echo, so this body must be taken.
    client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'b'));
    // The read may stop right after "got:", which leaves the echoed letters to appear ahead of the
    // next answer. The checks that follow therefore search the bytes instead of comparing their
    // start.
    EXPECT_NE(client.read_until("got:").bytes.find("HTTP/1.1 200 OK"), std::string::npos);
    RawSocket chunked(server.port());
    EXPECT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n0\r\n\r\n"));
    auto reply = client.read_until("got:abc");
    EXPECT_NE(reply.bytes.find("got:abc"), std::string::npos) << reply.bytes;
    // Extensions and trailers inside the head limit are read past.
    EXPECT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "2;name=value\r\nxy\r\n0\r\nx-trailer: " + std::string(60'000, 't') + "\r\n\r\n"));
    // The 60,000 bytes of trailer stay below the 65,536 of the head limit. Only the two bytes of
    // chunk data reach the handler: neither the extension nor the trailer shows in the echo.
    auto extended = client.read_until("got:xy");
    EXPECT_NE(extended.bytes.find("got:xy"), std::string::npos) << extended.bytes;
    client.close();
    chunked.close();
    // The same excess of one byte is tried in both framings. With a length it is known from the
    // head; with chunks it is known from the chunk size, hexadecimal 11.
    for (std::string over : {"Content-Length: 17\r\n\r\n" + std::string(17, 'b'),
                             "Transfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'b') + "\r\n0\r\n\r\n"}) {
        RawSocket refused = admitted(server.port(), "POST /echo HTTP/1.1\r\nHost: a\r\n" + over);
        auto reply = refused.read_until_closed();
        EXPECT_TRUE(starts_with(reply.bytes, "HTTP/1.1 413 ")) << reply.bytes;
        EXPECT_NE(reply.bytes.find("content-type: text/plain; charset=utf-8"), std::string::npos) << reply.bytes;
        EXPECT_NE(reply.bytes.find("\r\n\r\nFailed to buffer the request body: length limit exceeded"),
                  std::string::npos)
            << reply.bytes;
    }
}

TEST(HttpServer, ContinueComesOnlyForABodyTheHandlerTakes) {
    TestServer server;
    {
        RawSocket client(server.port());
        // Only the head is sent. The body is held back until the interim answer has arrived, as a
        // client that expects 100 would do.
        client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
        auto interim = client.read_until("\r\n\r\n");
        // Compared as a whole: nothing of the final answer may come before the body has been sent.
        EXPECT_EQ(interim.bytes, "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("ok");
        EXPECT_NE(client.read_until("got:ok").bytes.find("HTTP/1.1 200 OK"), std::string::npos);
    }
    {
        // Refused on its head: the final answer at once, no 100, and the
        // connection closes since its body was never read.
        RawSocket client =
            admitted(server.port(), "POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
        auto reply = client.read_until_closed();
        // The 403 must be the very first bytes, which rules out an interim 100 ahead of it.
        EXPECT_TRUE(starts_with(reply.bytes, "HTTP/1.1 403 ")) << reply.bytes;
        EXPECT_NE(reply.bytes.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(reply.closed);
    }
    expect_served(server.port());
}

TEST(HttpServer, AnAnswerBeforeTheBodyClosesTheConnection) {
    TestServer server;
    RawSocket client(server.port());
    // Were the connection kept, the body "GET /x" would pass for a request.
    client.send("POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nGET /x");
    auto reply = client.read_until_closed();
    EXPECT_TRUE(starts_with(reply.bytes, "HTTP/1.1 403 ")) << reply.bytes;
    // Searching from position 1 skips the answer's own status line. Any further hit would be a
    // second answer, given to the unread body.
    EXPECT_EQ(reply.bytes.find("HTTP/1.1", 1), std::string::npos);
    EXPECT_TRUE(reply.closed);
    client.close();
    expect_served(server.port());
}

TEST(HttpServer, ARequestTrickledPastItsDeadlineIsClosedUnanswered) {
    // The values are 400 ms of idle time and one second for a whole request. A byte every 100 ms
    // keeps clear of the first, so the second is the one that must cut.
    TestServer server(http_listener::ListenerTimings{{400ms, 1s}, 100ms});
    RawSocket client(server.port());
    // The head lacks its final blank line and has 237 bytes, about 24 seconds at this pace, so the
    // deadline falls long before the bytes run out.
    std::string head = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(200, 'p');
    bool closed = false;
    for (char c : head) {
        if (!client.send(std::string(1, c))) break;
        // The read serves as the pause as well: it waits up to 100 ms and notices a close on the
        // way.
        auto quiet = client.read_some(100ms);  // the client's pace
        if (quiet.closed) {
            closed = true;
            break;
        }
        EXPECT_EQ(quiet.bytes, "");
    }
    // A failed send leaves the loop without setting the flag, so the close is then looked for by
    // reading.
    EXPECT_TRUE(closed || client.read_until_closed().closed);
    expect_served(server.port());
}

TEST(HttpServer, AHandlerFaultEndsItsRequestUnansweredWithOneLineAndTheServerGoesOn) {
    TestServer server;
    // In place before the request is sent, so that the line printed for the fault is not missed.
    ozra::app::node_tasks::test::StderrLines lines;
    RawSocket client(server.port());
    client.send("GET /fault HTTP/1.1\r\nHost: a\r\n\r\n");
    auto reply = client.read_until_closed();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    ASSERT_TRUE(lines.wait_for("\n"));
    lines.stop();
    // The comparison covers everything captured, so the fault may be reported once and with no
    // other text.
    EXPECT_EQ(lines.text(), "internal fault: test state lock poisoned\n");
    client.close();
    expect_served(server.port());
}

TEST(HttpServer, TheRequestSignalIsRaisedWhenItsClientGoesAway) {
    TestServer server;
    {
        RawSocket client(server.port());
        ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
        server.wait_slow_entered();
        // Checked while the client is still there; otherwise a signal raised from the beginning
        // would pass the test. Leaving the block then destroys the client and closes its
        // connection.
        EXPECT_FALSE(server.slow_cancellation().raised());
    }
    // The gate is still shut, so the signal has to be raised while the handler is suspended and
    // not as a result of its finishing.
    EXPECT_TRUE(wait_raised(server.slow_cancellation()));
    // The handler does not watch the signal itself; the gate must be opened for it to end and give
    // the single permit back.
    server.open_gate();
    expect_served(server.port());
}

TEST(HttpServer, DrainClosesIdleConnectionsAtOnceAndFinishesInFlightOnes) {
    // Deadlines of an hour: within the reads' bound only the drain can close
    // the idle connections.
    TestServer server(http_listener::ListenerTimings{{std::chrono::hours(1), std::chrono::hours(1)}}, 3);
    // Three permits for three connections in different states: this one has sent nothing, the next
    // has been answered once and is waiting, and the third has a request in its handler.
    RawSocket fresh(server.port());
    RawSocket idle(server.port());
    ASSERT_TRUE(idle.send(kHello));
    ASSERT_NE(idle.read_until("hello").bytes.find("200 OK"), std::string::npos);
    RawSocket busy(server.port());
    ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    server.wait_slow_entered();

    EXPECT_FALSE(server.slow_cancellation().raised());
    server.server().drain();
    // The drain tells the handler through its signal but does not cut it off: the answer is still
    // expected below.
    EXPECT_TRUE(wait_raised(server.slow_cancellation()));
    // Both must close while the gate is still shut, which shows that they do not wait for the busy
    // connection.
    for (RawSocket* client : {&fresh, &idle}) {
        auto closed = client->read_until_closed();
        EXPECT_TRUE(closed.closed);
        EXPECT_EQ(closed.bytes, "");
    }
    server.open_gate();
    auto answer = busy.read_until_closed();
    EXPECT_TRUE(starts_with(answer.bytes, "HTTP/1.1 200 OK\r\n")) << answer.bytes;
    // The request did not ask for a close; the field is there because the server is draining.
    EXPECT_NE(answer.bytes.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(server.wait_run_ended());
    // No longer accepting.
    bool refused = false;
    // A late client may fail to connect, which throws, or connect and be closed at once. Both
    // count as refused.
    try {
        RawSocket late(server.port());
        refused = late.read_until_closed().closed;
    } catch (const std::exception&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
}

// A connection that ended before the drain must not count as the last one:
// the run ends only after the request still in flight is answered.
TEST(HttpServer, TheRunOutlastsEveryConnectionEvenAfterAnEarlierOneEnded) {
    TestServer server;
    {
        RawSocket early(server.port());
        ASSERT_TRUE(early.send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(early.read_until_closed().closed);
    }
    // One permit: this client is admitted once the early connection is gone.
    RawSocket busy = admitted(server.port(), "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    // From here on exactly one request is in flight, and the earlier connection has already given
    // back its permit.
    server.wait_slow_entered();
    server.server().drain();
    EXPECT_TRUE(wait_raised(server.slow_cancellation()));
    // Gives a run that ended too early the time to report it. Without this, the check below could
    // look before the server thread had got that far and pass by luck.
    server.settle();
    EXPECT_FALSE(server.run_ended_now());
    // The run may end only after this: the answer goes out first and wait_run_ended follows.
    server.open_gate();
    auto answer = busy.read_until_closed();
    EXPECT_TRUE(starts_with(answer.bytes, "HTTP/1.1 200 OK\r\n")) << answer.bytes;
    EXPECT_TRUE(server.wait_run_ended());
}

// Torn down with a handler still waiting and its client watched: nothing of
// the request may stay behind (the leak checker judges this at exit).
TEST(HttpServer, TearingDownWithAWatchedRequestInFlightLeavesNothingBehind) {
    // The client outlives the server, so that only the teardown ends the request.
    std::optional<RawSocket> client;
    {
        // Declared inside the block so that it is destroyed while the client is still connected.
        // The gate is not opened, so the handler is still suspended when the context stops.
        TestServer server;
        client.emplace(server.port());
        ASSERT_TRUE(client->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
        server.wait_slow_entered();
        EXPECT_FALSE(server.slow_cancellation().raised());
        // Lets the server thread work through what is ready, so that the teardown meets a request
        // that has come to rest in its waits.
        server.settle();
    }
}

}  // namespace
}  // namespace ozra::adapters::http_server
