#pragma once
// Shared steps of the chain index tests: chains from the genesis, submissions
// with their answers, and the fixture chains, which need the testnet.

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "consensus/chain.hpp"
#include "consensus/network.hpp"
#include "support/chain_fixture.hpp"
#include "support/network_select.hpp"

namespace ozra::consensus::testing {

inline constexpr std::uint64_t REPLAY = std::numeric_limits<std::uint64_t>::max();

inline Chain genesis_chain() {
    auto chain = Chain::from_genesis();
    EXPECT_TRUE(chain);
    return std::move(chain).value();
}

inline std::string submit_error(Chain& chain, const HeartbeatBlock& block, std::uint64_t now = REPLAY) {
    auto r = chain.submit(block, now);
    return r ? std::string("accepted") : r.error().to_string();
}

// True when the tip moved; a refusal fails the test.
inline bool submit_ok(Chain& chain, const HeartbeatBlock& block) {
    auto r = chain.submit(block, REPLAY);
    EXPECT_TRUE(r) << r.error().to_string();
    return r && *r;
}

// Submits the main chain and records the state after every block.
inline std::map<Hash32, ConsensusState> submit_main(Chain& chain, const ozra::testing::ChainFixture& f) {
    std::map<Hash32, ConsensusState> states;
    states.emplace(chain.tip_hash(), chain.tip());
    for (const HeartbeatBlock& b : f.main()) {
        EXPECT_TRUE(submit_ok(chain, b)) << "height " << b.header.height;
        states.emplace(chain.tip_hash(), chain.tip());
    }
    return states;
}

// The fixture chains, or empty ones when another test of the process fixed
// the main network (SetUp then fails the test).
class FixtureChainTest : public ::testing::Test {
protected:
    void SetUp() override { OZRA_SELECT_NETWORK(Network::Testnet); }

    static const ozra::testing::ChainFixture& fixture_or_empty(bool long_one) {
        static const ozra::testing::ChainFixture empty;
        if (!select_network(Network::Testnet)) return empty;
        return long_one ? ozra::testing::long_chain_fixture() : ozra::testing::chain_fixture();
    }

    const ozra::testing::ChainFixture& f = fixture_or_empty(false);
    // The same blocks followed by the appended branches.
    const ozra::testing::ChainFixture& lf = fixture_or_empty(true);
};

}  // namespace ozra::consensus::testing
