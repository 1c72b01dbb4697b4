#pragma once
// The benchmarks run on the testnet, the network of the fixture chain. The
// network is fixed for the whole process by its first use, which may have
// been another benchmark's; a benchmark that depends on it checks that the
// testnet is in force and stops with an error otherwise, rather than measure
// the rules of another network.

#include <benchmark/benchmark.h>

#include "consensus/network.hpp"

namespace ozra::bench {

inline bool require_testnet(benchmark::State& state) {
    const auto selected = consensus::select_network(consensus::Network::Testnet);
    if (!selected) state.SkipWithError(("needs the testnet: " + selected.error().chain()).c_str());
    return static_cast<bool>(selected);
}

}  // namespace ozra::bench
