#pragma once
// Blocks on a parent at height 500 whose proof of work was found once by
// node/tools/mine_test_nonces: run it and paste its output into the table
// below whenever the blocks or their encoding change. The blocks stay below
// the main network's Stratum activation height, so they are mined and checked
// on the main network.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "consensus/lottery/chainlet.hpp"
#include "consensus/transition.hpp"

namespace ozra::consensus::lottery_test {

struct MinedCase {
    const char* name;
    std::function<void(Chainlet&, HeartbeatBlock&)> build;
    const char* expected;  // nullptr: accepted
    std::uint64_t nonce;
};

// Fills in the commitments that a correct block carries.
inline void commit(const Chainlet& c, HeartbeatBlock& block) {
    Chainlet::seal(block);
    auto result = transition(c.state, block);
    if (!result) throw std::runtime_error("the transition refuses the block: " + result.error().to_string());
    block.header.payout_commitment = result->breakdown.commitment();
    block.header.post_state_root = result->state.state_root();
}

inline void plain_block(Chainlet& c, HeartbeatBlock& block) {
    block.tickets.push_back(Chainlet::ticket(c.bob, Chainlet::bob_coin(), Chainlet::COIN_VALUE, 2'000'000'000, 20, 5));
    commit(c, block);
}

inline void sidecar_block(Chainlet& c, HeartbeatBlock& block) {
    block = c.block_with_sidecar(7);
    commit(c, block);
}

inline const std::vector<MinedCase>& mined_cases() {
    static const std::vector<MinedCase> cases{
        {"plain", plain_block, nullptr, 86417411},
        {"sidecar", sidecar_block, nullptr, 28890266},
        {"payout commitment and state root both wrong",
         [](Chainlet& c, HeartbeatBlock& b) {
             sidecar_block(c, b);
             b.header.payout_commitment[0] ^= 1;
             b.header.post_state_root[0] ^= 1;
         },
         "invalid payout commitment", 42356998},
        {"state root wrong",
         [](Chainlet& c, HeartbeatBlock& b) {
             plain_block(c, b);
             b.header.post_state_root[31] ^= 1;
         },
         "invalid post-state root", 2688241},
    };
    return cases;
}

// The case's block on `c` with its recorded nonce.
inline HeartbeatBlock build(const MinedCase& mc, Chainlet& c) {
    HeartbeatBlock block = c.block();
    mc.build(c, block);
    block.header.nonce = mc.nonce;
    return block;
}

}  // namespace ozra::consensus::lottery_test
