#pragma once
// The benchmarks run on the testnet, the network of the fixture chain, which
// the benchmark program chooses before any of them runs. A benchmark that
// depends on it still checks that the testnet is in force and stops with an
// error otherwise, rather than measure the rules of another network.

#include <benchmark/benchmark.h>

#include "consensus/network.hpp"

namespace ozra::bench {

inline bool require_testnet(benchmark::State& state) {
    const auto selected = consensus::select_network(consensus::Network::Testnet);
    if (!selected) state.SkipWithError(("needs the testnet: " + selected.error().chain()).c_str());
    return static_cast<bool>(selected);
}

}  // namespace ozra::bench
