// What counting received lines against the shared budget costs on the read
// path, beside the plain string each connection used before: every thread
// stands for a connection taking small lines (an inventory or a transaction,
// 300 bytes) one after the other, all threads on one budget. Run with
// --benchmark_filter=Relay together with the relay's own figures.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>

#include "adapters/consensus_network/line_buffer.hpp"
#include "adapters/consensus_network/line_budget.hpp"

namespace {

namespace net = ozra::adapters::consensus_network;

constexpr std::size_t LINE_BYTES = 300;

std::shared_ptr<net::LineBudget> shared_budget() {
    static const auto budget = net::LineBudget::create();
    return budget;
}

void BM_RelayReceivedLinesCounted(benchmark::State& state) {
    const std::string piece(LINE_BYTES - 1, 'x');
    auto share = shared_budget()->open({});
    net::LineBuffer line(share.get());
    for (auto _ : state) {
        line.append(piece.data(), piece.size());
        line.append("\n", 1);
        benchmark::DoNotOptimize(line.view().data());
        line.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayReceivedLinesCounted)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: the same lines gathered in a string that is handed on and freed.
void BM_RelayReceivedLinesBaselineString(benchmark::State& state) {
    const std::string piece(LINE_BYTES - 1, 'x');
    std::string line;
    for (auto _ : state) {
        line.append(piece.data(), piece.size());
        line.append("\n", 1);
        std::string complete = std::exchange(line, std::string());
        benchmark::DoNotOptimize(complete.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayReceivedLinesBaselineString)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
