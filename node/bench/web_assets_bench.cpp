// The web page's asset answers, whose bodies borrow the bytes compiled into
// the program, beside the same answers with the body copied into each
// response (the form they had before), measured in the same run:
// - heap held per answer, read from the allocator (mallinfo2) while 64
//   answers of the page are held on the main thread;
// - the page served over the real HTTP server on loopback, one keep-alive
//   client, answers per second and bytes per second.
//   ozra_bench --benchmark_filter=WebAsset --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line)

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "adapters/http_server/exchange.hpp"
#include "app/web_assets/asset_routes.hpp"
#include "app/web_assets/embedded.hpp"
#include "bench_http.hpp"
#include "bench_route_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace ozra;
using adapters::http_server::Response;

constexpr int HELD_ANSWERS = 64;

std::size_t asset_heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The page's answer with its body copied out of program data.
Response copied_index() {
    Response response = app::web_assets::index();
    response.body.assign(*response.static_body);
    response.static_body.reset();
    return response;
}

Response asset_answer(bool borrowed) { return borrowed ? app::web_assets::index() : copied_index(); }

void BM_WebAssetHeapPerAnswer(benchmark::State& state) {
    const bool borrowed = state.range(0) == 1;
    double held = 0;
    for (auto _ : state) {
        std::vector<Response> answers;
        answers.reserve(HELD_ANSWERS);
        const std::size_t before = asset_heap_in_use();
        for (int i = 0; i < HELD_ANSWERS; ++i) answers.push_back(asset_answer(borrowed));
        held = static_cast<double>(asset_heap_in_use() - before) / HELD_ANSWERS;
        benchmark::DoNotOptimize(answers.data());
    }
    state.counters["heap_bytes_per_answer"] = held;
    state.counters["page_bytes"] = static_cast<double>(app::web_assets::page_html().size());
    state.SetLabel(borrowed ? "borrowed" : "copied (baseline)");
}
BENCHMARK(BM_WebAssetHeapPerAnswer)->Arg(1)->Arg(0)->ArgName("borrowed");

// The real server on loopback answering GET / with the page, one server per
// form, both alive for the whole run.
bench::RouteServer& asset_server(bool borrowed) {
    auto serving = [](bool borrowing) {
        return new bench::RouteServer([borrowing](const adapters::http_server::RequestHead&)
                                          -> asio::awaitable<adapters::http_server::Route> {
            co_return asset_answer(borrowing);
        });
    };
    static auto* borrowing = serving(true);
    static auto* copying = serving(false);
    return borrowed ? *borrowing : *copying;
}

void BM_WebAssetServePage(benchmark::State& state) {
    const bool borrowed = state.range(0) == 1;
    const std::uint16_t port = asset_server(borrowed).port();
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    constexpr int PER_ROUND = 200;
    double seconds = 0;
    std::int64_t answers = 0;
    for (auto _ : state) {
        const bench::LoadResult result = bench::keep_alive_load(port, request, 1, PER_ROUND);
        if (result.failed) {
            state.SkipWithError("a request failed");
            return;
        }
        seconds += result.seconds;
        answers += PER_ROUND;
    }
    state.counters["answers_per_second"] = static_cast<double>(answers) / seconds;
    state.SetBytesProcessed(answers * static_cast<std::int64_t>(app::web_assets::page_html().size()));
    state.SetLabel(borrowed ? "borrowed" : "copied (baseline)");
}
BENCHMARK(BM_WebAssetServePage)->Arg(1)->Arg(0)->ArgName("borrowed")->UseRealTime();

}  // namespace
