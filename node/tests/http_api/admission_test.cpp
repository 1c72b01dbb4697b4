// The node's HTTP service under hostile and heavy use, through the whole
// stack: each hostile request is refused or cut and its permit comes back
// (the listener has one permit, and a new client is then served); the 129th
// operator connection gets no byte while the public listener keeps its own
// permits; silent clients and stalled readers are cut at their deadlines; a
// drain closes idle connections at once and answers the request in flight.
// The real 60 s and the failed-accept pause are shown on the listener itself.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "http_api/test_routes.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

using namespace std::chrono_literals;

// A client the listener admitted. A permit whose client just closed may
// come back a moment later: a connection closed with nothing written is the
// over-cap close, so try again until one is admitted, within the bound.
HttpClient admitted(std::uint16_t port, const std::string& request) {
    auto end = std::chrono::steady_clock::now() + SOCKET_BOUND;
    for (;;) {
        HttpClient client(port);
        client.send(request);
        pollfd wanted{client.socket().fd(), POLLIN, 0};
        if (poll(&wanted, 1, static_cast<int>(SOCKET_BOUND.count())) <= 0) return client;
        char first = 0;
        if (recv(client.socket().fd(), &first, 1, MSG_PEEK) > 0 || std::chrono::steady_clock::now() > end)
            return client;
    }
}

void expect_served(const HttpHarness& harness) {
    HttpClient client = admitted(harness.operator_port(), harness.get("/api/status").bytes());
    auto reply = client.read_reply();
    EXPECT_EQ(reply.status, 200u);
}

// Waits for the listener's permits to be all free again.
bool permits_back(const HttpHarness& harness, std::size_t permits) {
    auto end = std::chrono::steady_clock::now() + SOCKET_BOUND;
    while (harness.free_operator_permits() != permits) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

HttpHarnessOptions one_permit(adapters::http_listener::ListenerTimings timings = {}) {
    HttpHarnessOptions options;
    options.operator_permits = 1;
    options.timings = timings;
    options.operator_routes = [](http_api::OperatorRoutes& routes) {
        add_test_routes(routes);
        routes.read("/api/metrics", [](Request) -> Answer { co_return text_answer(std::string(16 << 20, ' ')); });
    };
    return options;
}

TEST(HttpAdmission, HostileRequestsAreRefusedAndTheirPermitComesBack) {
    HttpHarness harness(one_permit());
    const std::string host = "Host: " + harness.operator_host() + "\r\n";
    const std::string origin = "Origin: http://" + harness.operator_host() + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"head over 64 KiB", "GET /api/status HTTP/1.1\r\n" + host + "Cookie: " + std::string(70'000, 'c') + "\r\n\r\n",
         431, "Request Header Fields Too Large"},
        {"length beside chunked",
         "POST /api/peers HTTP/1.1\r\n" + host + origin +
             "Content-Type: application/json\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400, "Bad Request"},
        {"two lengths",
         "POST /api/peers HTTP/1.1\r\n" + host + origin +
             "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
         400, "Bad Request"},
        {"coding other than chunked",
         "POST /api/peers HTTP/1.1\r\n" + host + origin +
             "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n{}",
         400, "Bad Request"},
        {"no Host", "GET /api/status HTTP/1.1\r\n\r\n", 403, ""},
        {"foreign Host", "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, ""},
        {"forged Origin with a body",
         "POST /api/peers HTTP/1.1\r\n" + host +
             "Origin: http://evil.example\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         403, "{\"error\":\"untrusted request origin\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client = admitted(harness.operator_port(), c.request);
        auto reply = client.read_reply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        client.socket().close();
        expect_served(harness);
    }
}

TEST(HttpAdmission, HeadsAndBodiesTrickledPastTheRequestDeadlineAreCutUnanswered) {
    // The client keeps well inside the idle timeout; only the request
    // deadline can end it.
    HttpHarness harness(one_permit({{2s, 1s}, 100ms}));
    const std::string head = "POST /api/peers HTTP/1.1\r\nHost: " + harness.operator_host() + "\r\nOrigin: http://" +
                             harness.operator_host() + "\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n";
    struct Case {
        const char* name;
        std::string sent_at_once;
        std::string trickled;
    };
    const Case cases[] = {
        {"head", "", head},
        {"body", head, std::string(200, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(permits_back(harness, 1));
        HttpClient client(harness.operator_port());
        client.send(c.sent_at_once);
        bool cut = false;
        for (char byte : c.trickled) {
            if (!client.send(std::string(1, byte))) {
                cut = true;
                break;
            }
            auto pace = client.socket().read_some(50ms);  // the client's pace
            if (pace.closed) {
                EXPECT_EQ(pace.bytes, "");
                cut = true;
                break;
            }
            ASSERT_EQ(pace.bytes, "");
        }
        EXPECT_TRUE(cut);
        client.socket().close();
        expect_served(harness);
    }
}

TEST(HttpAdmission, SilentClientsAndStalledReadersAreCutAtTheIdleDeadline) {
    HttpHarness harness(one_permit({{300ms, 10s}, 100ms}));
    {
        auto start = std::chrono::steady_clock::now();
        HttpClient silent(harness.operator_port());
        auto ended = silent.socket().read_until_closed();
        EXPECT_TRUE(ended.closed);
        EXPECT_EQ(ended.bytes, "");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    }
    ASSERT_TRUE(permits_back(harness, 1));
    {
        HttpClient stalled(harness.operator_port());
        stalled.socket().shrink_receive_buffer();
        stalled.send(harness.get("/api/metrics").bytes());
        // The server gives up on the reader, which has read nothing of the
        // 16 MiB answer (far more than the socket buffers hold), and the
        // permit comes back.
        ASSERT_TRUE(permits_back(harness, 0));
        ASSERT_TRUE(permits_back(harness, 1));
    }
    expect_served(harness);
}

TEST(HttpAdmission, The129thOperatorConnectionGetsNoByteAndThePublicListenerKeepsItsOwnPermits) {
    HttpHarnessOptions options;
    options.operator_routes = [](http_api::OperatorRoutes& routes) { add_test_routes(routes); };
    options.public_routes = [](http_api::PublicRouter& router) {
        router.add(http_api::Method::get, "/api/public/stats", std::make_shared<http_api::Group>(), Body::none,
                   [](http_api::PublicRequest) -> Answer { co_return text_answer("{\"public\":true}"); });
    };
    HttpHarness harness(options);
    std::vector<HttpClient> open;
    for (int i = 0; i < 128; ++i) {
        open.emplace_back(harness.operator_port());
        ASSERT_EQ(open.back().exchange(harness.get("/api/status")).status, 200u) << i;
    }
    {
        HttpClient over(harness.operator_port());
        over.send(harness.get("/api/status").bytes());
        auto nothing = over.socket().read_until_closed();
        EXPECT_TRUE(nothing.closed);
        EXPECT_EQ(nothing.bytes, "");
    }
    HttpRequest stats = harness.get("/api/public/stats");
    EXPECT_EQ(harness.call_public(stats).body, "{\"public\":true}");
    open.front().socket().close();
    expect_served(harness);
}

TEST(HttpAdmission, DrainClosesIdleConnectionsAtOnceAndAnswersTheRequestInFlight) {
    Gate gate;
    HttpHarnessOptions options;
    options.operator_routes = [&gate](http_api::OperatorRoutes& routes) { add_test_routes(routes, &gate); };
    // Deadlines of an hour: within the reads' bound only the drain can close
    // the idle connections.
    options.timings.stream = {std::chrono::hours(1), std::chrono::hours(1)};
    HttpHarness harness(options);
    HttpClient fresh = harness.operator_client();
    HttpClient idle = harness.operator_client();
    ASSERT_EQ(idle.exchange(harness.get("/api/status")).status, 200u);
    HttpClient busy = harness.operator_client();
    busy.send(harness.get("/api/mempool").bytes());
    ASSERT_TRUE(gate.wait_entered());
    EXPECT_FALSE(gate.cancellation.raised());

    auto drained = std::async(std::launch::async, [&] { return harness.drain(); });
    for (HttpClient* client : {&fresh, &idle}) {
        auto ended = client->socket().read_until_closed();
        EXPECT_TRUE(ended.closed);
        EXPECT_EQ(ended.bytes, "");
    }
    // The handler is told, and may still answer.
    auto raised_by = std::chrono::steady_clock::now() + SOCKET_BOUND;
    while (!gate.cancellation.raised() && std::chrono::steady_clock::now() < raised_by) std::this_thread::yield();
    EXPECT_TRUE(gate.cancellation.raised());
    gate.open();
    auto answer = busy.read_reply();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "{\"held\":true}");
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(drained.get());
}

}  // namespace
}  // namespace ozra::test::http
