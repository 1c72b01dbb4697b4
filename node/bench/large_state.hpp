#pragma once
// Synthetic large states for the benchmarks of a block's walks: the testnet
// genesis state with many more outputs of 1 base unit, its minted supply
// raised to match so that the monetary invariant holds.

#include <cstdint>
#include <utility>

#include "adapters/consensus_store/checkpoint_blob.hpp"
#include "consensus/genesis.hpp"
#include "consensus/network.hpp"
#include "consensus/types.hpp"

namespace ozra::bench {

inline consensus::OutPoint synthetic_outpoint(std::uint32_t i) {
    consensus::OutPoint op;
    for (int b = 0; b < 4; ++b) op.transaction_id[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b));
    op.transaction_id[31] = 0x5a;
    op.output_index = i;
    return op;
}

// The state as the node holds it after a start: rebuilt from its checkpoint
// blob, entries added in key order, so that the maps' leaves lie mostly in
// key order in memory, where random inserts leave them scattered.
inline consensus::ConsensusState as_loaded(const consensus::ConsensusState& state) {
    using namespace adapters::consensus_store;
    return decode_checkpoint(encode_checkpoint(state)).value();
}

inline consensus::ConsensusState large_state(std::uint32_t extra) {
    consensus::ConsensusState state =
        std::move(consensus::pinned_genesis_for(consensus::testnet_params())).value().state;
    for (std::uint32_t i = 0; i < extra; ++i) state.utxos.insert_or_assign(synthetic_outpoint(i), consensus::Output{{}, 1});
    state.minted += extra;
    return as_loaded(state);
}

}  // namespace ozra::bench
