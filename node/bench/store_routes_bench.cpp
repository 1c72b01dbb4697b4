// The store-backed explorer routes over keep-alive connections on the
// fixture, each beside a baseline of the same listener measured in the same
// run:
// - GET /api/public/stats (public listener) and GET /api/heartbeats?limit=100
//   (operator listener) at 1, 16 and 64 connections, against the listener's
//   404 at the same count;
// - the public wallet view of the fixture's miner on the long fixture (about
//   300 unspent outputs, some 51 KB) at 64 connections, against the same
//   bytes served from memory by a trivial route of the same server.
// Counters: requests_per_second, and answer_bytes for the wallet view.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/public_api/routes.hpp"
#include "base/hex.hpp"
#include "bench_http.hpp"
#include "bench_network.hpp"
#include "bench_route_server.hpp"
#include "consensus/hashing.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace ozra;
using app::http_api::Body;
using app::http_api::Group;
using app::http_api::Method;

constexpr int REQUESTS_PER_RUN = 6400;
// Both the route's registration and the baseline's request take the path from here; if the two
// differed, the baseline would measure a 404.
const std::string FROM_MEMORY_PATH = "/bench/from-memory";

// The body a GET answers, read once over a connection of its own.
std::string answer_body(std::uint16_t port, const std::string& target) {
    // Connection: close makes the server end the stream after its answer, so reading until the
    // close yields the whole response without parsing a length. The body starts four bytes past
    // the start of the blank-line marker; a response without that marker gives an empty string.
    test::RawSocket socket(port);
    socket.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string whole = socket.read_until_closed().bytes;
    const auto head_end = whole.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : whole.substr(head_end + 4);
}

// Members are initialised in the order they are declared, so each directory must stand before the
// context opened in it, and from_memory before the constructor body that captures it.
struct Servers {
    test::TempDir dir;
    app::http_api::OperatorContext state = bench::fixture_state(dir.path());
    test::TempDir wallet_dir;
    app::http_api::OperatorContext wallet_state =
        bench::fixture_state(wallet_dir.path(), testing::long_chain_fixture());
    std::string miner_address = hex(consensus::key_address(
        test_support::TestKey(consensus::tagged_hash("OZRA-FIXTURE-KEY", as_bytes("miner"))).public_key()));
    // What the trivial route serves: filled once the public server runs.
    std::shared_ptr<std::string> from_memory = std::make_shared<std::string>();
    std::unique_ptr<bench::RouteServer> public_server;
    std::unique_ptr<bench::RouteServer> operator_server;
    std::unique_ptr<bench::RouteServer> wallet_server;

    Servers() {
        public_server = std::make_unique<bench::RouteServer>(
            app::public_api::public_wallet_router(app::http_api::PublicContext(state)).dispatcher());
        auto router = app::public_api::public_wallet_router(app::http_api::PublicContext(wallet_state));
        // The route has to be added before dispatcher() is taken for the server below. The handler
        // captures the shared pointer, not the text, so it can be registered while the string is
        // still empty.
        router.add(Method::get, FROM_MEMORY_PATH, std::make_shared<Group>(), Body::none,
                   [body = from_memory](
                       app::http_api::PublicRequest) -> boost::asio::awaitable<app::http_api::Response> {
                       app::http_api::Response response;
                       response.fields.emplace_back("content-type", "application/json");
                       // Copies the string for each request, so the shared one stays whole for the
                       // next; that copy is part of the baseline's cost.
                       response.body = *body;
                       co_return response;
                   });
        // This server must be running before the string can be filled, since its own wallet route
        // produces the bytes. The string is written just once, before any load starts, so the
        // handlers read it without a lock.
        wallet_server = std::make_unique<bench::RouteServer>(router.dispatcher());
        *from_memory = answer_body(wallet_server->port(), "/api/public/wallet/" + miner_address);
        app::http_api::OperatorRoutes routes(state.clone(), true, {});
        app::public_api::add_explorer_routes(routes);
        operator_server = std::make_unique<bench::RouteServer>(routes.router().dispatcher());
    }
};

// Built on the first call and never deleted, so no server is torn down at exit. The benchmarks
// call it after their testnet check, which keeps the fixtures unopened when that check fails.
Servers& servers() {
    static Servers* made = new Servers();
    return *made;
}

void load(benchmark::State& state, std::uint16_t port, const std::string& target, int connections) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Splits the run's total over the connections: 1 sends 6400, 16 send 400 each and 64 send 100
    // each. The floor of 50 takes effect only above 128 connections.
    const int per_connection = std::max(50, REQUESTS_PER_RUN / connections);
    for (auto _ : state) {
        const bench::LoadResult result = bench::keep_alive_load(port, request, connections, per_connection);
        if (result.failed) state.SkipWithError("a connection failed");
        // Overwritten by each iteration, so the reported rate is the last iteration's, while the
        // reported time averages them all.
        state.counters["requests_per_second"] = result.requests_per_second;
        state.SetIterationTime(result.seconds);
    }
}

void BM_PublicStats(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    load(state, servers().public_server->port(), "/api/public/stats", static_cast<int>(state.range(0)));
}
// The path must stay unregistered, or this stops measuring the bare 404.
void BM_PublicStats_Baseline404(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    load(state, servers().public_server->port(), "/api/public/nothing", static_cast<int>(state.range(0)));
}
void BM_Heartbeats100(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    load(state, servers().operator_server->port(), "/api/heartbeats?limit=100", static_cast<int>(state.range(0)));
}
void BM_Heartbeats100_Baseline404(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    load(state, servers().operator_server->port(), "/api/nothing", static_cast<int>(state.range(0)));
}
void BM_WalletView(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    Servers& s = servers();
    // The size comes from the copy read at startup, so a failed capture shows here as 0.
    state.counters["answer_bytes"] = static_cast<double>(s.from_memory->size());
    load(state, s.wallet_server->port(), "/api/public/wallet/" + s.miner_address, static_cast<int>(state.range(0)));
}
void BM_WalletView_BaselineSameBytesFromMemory(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    Servers& s = servers();
    state.counters["answer_bytes"] = static_cast<double>(s.from_memory->size());
    load(state, s.wallet_server->port(), FROM_MEMORY_PATH, static_cast<int>(state.range(0)));
}

// Manual time makes the seconds passed to SetIterationTime count instead of the loop's own clock.
// Each iteration is a whole load, so three are fixed: 19,200 requests per row at 64 connections.
#define ROUTE_BENCHMARK(name) BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)
ROUTE_BENCHMARK(BM_PublicStats)->Arg(1)->Arg(16)->Arg(64);
ROUTE_BENCHMARK(BM_PublicStats_Baseline404)->Arg(1)->Arg(16)->Arg(64);
ROUTE_BENCHMARK(BM_Heartbeats100)->Arg(1)->Arg(16)->Arg(64);
ROUTE_BENCHMARK(BM_Heartbeats100_Baseline404)->Arg(1)->Arg(16)->Arg(64);
ROUTE_BENCHMARK(BM_WalletView)->Arg(64);
ROUTE_BENCHMARK(BM_WalletView_BaselineSameBytesFromMemory)->Arg(64);

}  // namespace
