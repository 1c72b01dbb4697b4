#pragma once
// The genesis block and state of a network, built from its parameter record
// and the bootstrap key, and checked against the pinned genesis hash.

#include <utility>

#include "consensus/error.hpp"
#include "consensus/network.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

struct Genesis {
    HeartbeatBlock block;
    ConsensusState state;
};

// The genesis block with the record's nonce and its state, unchecked: the
// state has no block hash and no recent heartbeat yet. The genesis search
// tool varies the nonce of this block.
CResult<Genesis> build_genesis(const ChainParams& params);

// Builds and checks the genesis of `params`; the state is complete.
CResult<Genesis> pinned_genesis_for(const ChainParams& params);

}  // namespace ozra::consensus
