#pragma once
// The committed test chain for the targets that replay it: read from
// $OZRA_TEST_DATA when set, else from the source tree the build names.

#include <cstddef>
#include <cstdlib>
#include <string>

#include "consensus/chain.hpp"
#include "consensus/network.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::fuzz {

// The test network's fixture; selects the test network for the process.
inline testing::ChainFixture load_fixture_chain() {
    (void)consensus::select_network(consensus::Network::Testnet);
    const char* dir = std::getenv("OZRA_TEST_DATA");
    return testing::load_chain_fixture(std::string(dir ? dir : OZRA_FUZZ_TEST_DATA) + "/testnet_chain.json");
}

// The genesis chain with the fixture's first `count` blocks submitted.
inline consensus::Chain chain_of(const testing::ChainFixture& fixture, std::size_t count) {
    auto chain = consensus::Chain::from_genesis();
    if (!chain) __builtin_trap();
    for (std::size_t i = 0; i < count; ++i) {
        if (!chain->submit(fixture.blocks[i], testing::NO_CLOCK)) __builtin_trap();
    }
    return std::move(*chain);
}

}  // namespace ozra::fuzz
