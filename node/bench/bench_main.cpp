// The benchmarks measure the testnet's rules over its fixture chains. The
// network is fixed for the whole process by its first use, so it is chosen
// here, before any benchmark runs, whatever order a build registers them in.

#include <benchmark/benchmark.h>

#include "base/line_writer.hpp"
#include "consensus/network.hpp"

int main(int argc, char** argv) {
    if (const auto selected = ozra::consensus::select_network(ozra::consensus::Network::Testnet); !selected) {
        ozra::print_error_line("ozra_bench: " + selected.error().chain());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
