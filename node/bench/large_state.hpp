#pragma once
// Synthetic large states for the benchmarks of a block's walks: the testnet
// genesis state with many more outputs of 1 base unit, its minted supply
// raised to match so that the monetary invariant holds.

#include <cstdint>
#include <utility>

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

inline consensus::ConsensusState large_state(std::uint32_t extra) {
    consensus::ConsensusState state =
        std::move(consensus::pinned_genesis_for(consensus::testnet_params())).value().state;
    for (std::uint32_t i = 0; i < extra; ++i) state.utxos.insert_or_assign(synthetic_outpoint(i), consensus::Output{{}, 1});
    state.minted += extra;
    // Laid out as the node holds a loaded tip.
    state.compact();
    return state;
}

}  // namespace ozra::bench
