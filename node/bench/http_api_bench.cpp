// Requests per second of a trivial GET behind every layer of the operator
// listener (admission, the server, the Host guard, the route table and the
// per-request state copy), over keep-alive connections, beside a bare Beast
// server on a plain acceptor that answers the same bytes, measured in the
// same run with the same client and the same number of server threads.
// Run with 1 and 16 client connections (one client thread per connection);
// the machine is shared, so compare medians of interleaved repetitions:
//   ozra_bench --benchmark_filter=HttpTrivial --benchmark_repetitions=8 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "adapters/http_listener/admitted_listener.hpp"
#include "adapters/http_server/server.hpp"
#include "app/http_api/api_error.hpp"
#include "app/http_api/operator_routes.hpp"
#include "app/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using namespace ozra;
namespace http_api = app::http_api;

// Shared by the three servers: both project stacks pass it to their Runtime, and BareBeast starts
// this many threads on its context. Give one of them a different number and the rates can no
// longer be compared.
constexpr std::size_t SERVER_THREADS = 4;
// The body that all three servers return, 11 bytes long. run_client also searches its first answer
// for this text, so servers and check change together.
constexpr std::string_view ANSWER = "{\"ok\":true}";

// The node's operator stack with one trivial read route; it lives for the
// whole run.
struct OperatorStack {
    // Builds the stack from the inside out: the route is registered before the router is moved out
    // of routes, the listener is bound before its port is read, and the server comes last because
    // it takes both the listener and the router's dispatcher.
    OperatorStack() : runtime(SERVER_THREADS) {
        http_api::OperatorContext state;
        state.node_instance_id = "0123456789abcdef0123456789abcdef";
        state.ui_store_path = "/tmp/ui.sqlite3";
        state.p2p_preference_path = "/tmp/p2p.json";
        state.wallet_state = std::make_shared<app::wallet_commands::WalletState>(app::wallet_commands::WalletRecord{});
        state.p2p_preference = std::make_shared<http_api::P2pPreferenceCell>();
        http_api::OperatorRoutes routes(state, true, {});
        routes.read("/api/status", [](http_api::Request) -> asio::awaitable<http_api::Response> {
            co_return http_api::json_response(std::string(ANSWER));
        });
        // The local routes object ends with this constructor, so the router moves to the heap
        // first, and the dispatcher below is taken from the copy that stays.
        router = std::make_unique<http_api::Router>(std::move(routes.router()));
        // Port 0 lets the system pick a free loopback port, so the three servers can run side by
        // side in one process. The number actually chosen is read back afterwards for the clients.
        listener = std::make_unique<adapters::http_listener::AdmittedListener>(
            asio::ip::tcp::acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0}),
            adapters::http_listener::OPERATOR_PERMITS);
        port = listener->local_endpoint().port();
        server = std::make_unique<adapters::http_server::HttpServer>(*listener, router->dispatcher());
        // Accepting runs on the runtime's threads and the constructor does not wait for it. The
        // acceptor is already listening by now, so an early client queues in the backlog and is
        // not refused.
        runtime.spawn(server->run());
    }
    // Declared first because members are destroyed in reverse order: the listener and server,
    // which depend on its executor, would go before it.
    app::runtime::Runtime runtime;
    std::unique_ptr<http_api::Router> router;
    std::unique_ptr<adapters::http_listener::AdmittedListener> listener;
    std::unique_ptr<adapters::http_server::HttpServer> server;
    std::uint16_t port = 0;
};

// The same server and admission without the router: where the stack's
// cost lies.
struct ServerOnly {
    // Uses the same thread count and permits as OperatorStack and differs only in what answers a
    // request, so the gap between the two rates is the cost of the router and its per-request
    // work.
    ServerOnly() : runtime(SERVER_THREADS) {
        listener = std::make_unique<adapters::http_listener::AdmittedListener>(
            asio::ip::tcp::acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0}),
            adapters::http_listener::OPERATOR_PERMITS);
        port = listener->local_endpoint().port();
        // Ignores the request head, so any path gets the answer, with no route lookup and no state
        // to copy.
        auto answer = [](const adapters::http_server::RequestHead&) -> asio::awaitable<adapters::http_server::Route> {
            co_return http_api::json_response(std::string(ANSWER));
        };
        server = std::make_unique<adapters::http_server::HttpServer>(*listener, answer);
        runtime.spawn(server->run());
    }
    app::runtime::Runtime runtime;
    std::unique_ptr<adapters::http_listener::AdmittedListener> listener;
    std::unique_ptr<adapters::http_server::HttpServer> server;
    std::uint16_t port = 0;
};

// Beast alone: read a request, answer the same bytes, keep the connection.
struct BareBeast {
    // The accept loop is spawned before the threads start, since context.run() returns as soon as
    // there is no work. The pending accept is what keeps all the threads inside run().
    BareBeast() : acceptor(context, {asio::ip::address_v4::loopback(), 0}) {
        port = acceptor.local_endpoint().port();
        asio::co_spawn(context, accept_loop(), asio::detached);
        for (std::size_t i = 0; i < SERVER_THREADS; ++i) threads.emplace_back([this] { context.run(); });
    }
    // One coroutine accepts for the whole server and hands each connection to a detached
    // coroutine, so a busy connection does not hold up the next accept.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            // Read in a statement of its own: the order in which arguments are evaluated is
            // unspecified, and the next call moves the socket away.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }
    // The coroutine owns the socket by value, so each co_return closes the connection.
    static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        // Kept outside the loop because a read may take in bytes beyond the current request; they
        // must still be there for the next one.
        boost::beast::flat_buffer buffer;
        for (;;) {
            beast_http::request<beast_http::string_body> request;
            boost::system::error_code ec;
            // With redirect_error a failure lands in ec and does not throw. A client that closes
            // its connection is the normal end here, and it leaves through the co_return below.
            co_await beast_http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            beast_http::response<beast_http::string_body> response(beast_http::status::ok, 11);
            response.insert("content-type", "application/json");
            response.body() = std::string(ANSWER);
            // Sets Content-Length from the body, so it has to follow the body assignment.
            // KeepAliveClient relies on that header to know where the answer ends.
            response.prepare_payload();
            response.keep_alive(request.keep_alive());
            co_await beast_http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !request.keep_alive()) co_return;
        }
    }
    // Must stay ahead of the acceptor, whose constructor needs a context that already exists.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
};

// Both servers live for the whole run; they are never torn down.
OperatorStack& operator_stack() {
    // A function static is initialised once even when 16 benchmark threads arrive together; the
    // others wait until the port is set. The server starts only if a benchmark that uses it runs.
    static auto* stack = new OperatorStack();
    return *stack;
}
BareBeast& bare_beast() {
    // Held by pointer so that no destructor runs at exit: the threads are never joined, and
    // destroying a joinable std::thread terminates the process.
    static auto* bare = new BareBeast();
    return *bare;
}
ServerOnly& server_only() {
    static auto* server = new ServerOnly();
    return *server;
}

// A blocking client for a single thread, with one connection that lasts as long as the object. The
// request text is built once, so the timed loop only sends, receives and looks for the end of the
// answer.
class KeepAliveClient {
public:
    explicit KeepAliveClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        // Without TCP_NODELAY the kernel may hold back a small request while it waits for an
        // acknowledgement, and the benchmark would measure that delay.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // HTTP/1.1 requires a Host header and keeps the connection open unless told otherwise, so
        // no Connection header is needed.
        request_ = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }
    ~KeepAliveClient() { ::close(fd_); }

    // One request and its whole answer; the answer's bytes.
    const std::string& exchange() {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE
        // would end the process. A partial send is treated as a failure too.
        if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
            throw std::runtime_error("send failed");
        // Keeps the capacity for the next answer, but overwrites what the previously returned
        // reference shows. A caller that needs an answer for longer must copy it.
        answer_.clear();
        // npos means the total length is still unknown. It is worked out once, when the blank line
        // after the headers has arrived, however the bytes were split between reads.
        std::size_t needed = std::string::npos;
        char buffer[4096];
        while (needed == std::string::npos || answer_.size() < needed) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) throw std::runtime_error("connection ended");
            answer_.append(buffer, static_cast<std::size_t>(n));
            auto end = answer_.find("\r\n\r\n");
            if (needed == std::string::npos && end != std::string::npos) {
                // The 16 skips the characters of "Content-Length: ", and the 4 covers the blank
                // line's own bytes. With the blank line found at offset 80 and a body of 11,
                // needed becomes 80 + 4 + 11 = 95.
                auto length = answer_.find("Content-Length: ");
                needed = end + 4 + std::strtoul(answer_.c_str() + length + 16, nullptr, 10);
            }
        }
        return answer_;
    }

private:
    int fd_ = -1;
    std::string request_;
    std::string answer_;
};

// Runs in every benchmark thread, so each has its own connection. Connecting and the first
// exchange happen before the timed loop and do not count.
void run_client(benchmark::State& state, std::uint16_t port) {
    KeepAliveClient client(port);
    // A copy, not a reference, because the next exchange reuses the client's buffer.
    const std::string expected = client.exchange();
    if (expected.find(ANSWER) == std::string::npos || !expected.starts_with("HTTP/1.1 200 OK\r\n")) {
        state.SkipWithError("unexpected answer");
        return;
    }
    for (auto _ : state) {
        const std::string& answer = client.exchange();
        // The content was checked once above. In the loop a length comparison is enough to notice
        // a different answer and costs next to nothing.
        if (answer.size() != expected.size()) {
            state.SkipWithError("answers differ");
            break;
        }
    }
    // One item is one request, so the reported items per second are requests per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_HttpTrivialGetOperatorStack(benchmark::State& state) { run_client(state, operator_stack().port); }
void BM_HttpTrivialGetBareBeastBaseline(benchmark::State& state) { run_client(state, bare_beast().port); }

// Real time is needed because the client thread mostly sleeps in recv: its CPU time would leave
// out the wait for the server and inflate the rate.
BENCHMARK(BM_HttpTrivialGetBareBeastBaseline)->Threads(1)->Threads(16)->UseRealTime();
void BM_HttpTrivialGetServerOnly(benchmark::State& state) { run_client(state, server_only().port); }
BENCHMARK(BM_HttpTrivialGetServerOnly)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_HttpTrivialGetOperatorStack)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
