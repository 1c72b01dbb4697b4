#pragma once
// Synthetic large states for the benchmarks of a block's walks: the testnet
// genesis state with many more outputs of 1 base unit, its minted supply
// raised to match so that the monetary invariant holds; and a batch of blocks
// on such a state, as a sync receives them.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/consensus_store/checkpoint_blob.hpp"
#include "base/checked_math.hpp"
#include "consensus/block_template.hpp"
#include "consensus/genesis.hpp"
#include "consensus/lottery.hpp"
#include "consensus/network.hpp"
#include "consensus/state_root.hpp"
#include "consensus/transition.hpp"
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

// The state a block leaves as apply_block records it: the transition's
// state under the block's hash, in the recent heartbeats. (Synthetic blocks
// carry no proof of work, so apply_block itself refuses them.)
inline consensus::ConsensusState state_after(consensus::TransitionResult result, const consensus::HeartbeatBlock& block) {
    consensus::ConsensusState next = std::move(result.state);
    next.block_hash = block.header.hash();
    next.recent_heartbeats.push_back(consensus::Heartbeat{next.block_hash, next.ledger_anchor, block.header.height});
    std::erase_if(next.recent_heartbeats, [&](const consensus::Heartbeat& entry) {
        return saturating_add(entry.height, consensus::LOTTERY_WINDOW) < block.header.height;
    });
    return next;
}

struct SyncBatch {
    consensus::ConsensusState parent;
    std::vector<consensus::HeartbeatBlock> blocks;
};

// The large state with a tracked ticket releasing its budget, so that every
// block pays a Heartbeat payout (one new output each), and `count` blocks
// on it, each on the state after the one before; or why none could be made.
inline std::variant<SyncBatch, std::string> sync_batch(std::uint32_t outputs, std::size_t count) {
    using namespace consensus;
    SyncBatch batch{large_state(outputs), {}};
    const Hash32 id{0x71};
    batch.parent.tracked_tickets.insert_or_assign(id, TrackedTicket{id, Hash32{0x72}, Hash32{0x73}, 0, 50'000'000, 1000});
    batch.parent.minted = batch.parent.monetary_total().value();
    ConsensusState state = batch.parent;
    for (std::size_t i = 0; i < count; ++i) {
        auto block = child_template(state, state.block_timestamp + 60, Hash32{9}, {}, {}, std::nullopt);
        if (!block) return block.error().to_string();
        auto applied = transition(state, *block);
        if (!applied) return applied.error().to_string();
        state = state_after(std::move(*applied), *block);
        batch.blocks.push_back(std::move(*block));
    }
    return batch;
}

// What a range import does with a batch before it takes the blocks, with the
// node mutex free: the transitions one after another, then the post-state
// roots of all of them on up to `workers` threads. True when every root matches its block's.
inline bool check_sync_batch(const SyncBatch& batch, std::size_t workers) {
    using namespace consensus;
    std::vector<ConsensusState> states;
    states.reserve(batch.blocks.size());
    for (const HeartbeatBlock& block : batch.blocks) {
        const ConsensusState& parent = states.empty() ? batch.parent : states.back();
        auto applied = transition(parent, block);
        if (!applied) return false;
        states.push_back(state_after(std::move(*applied), block));
    }
    std::vector<const ConsensusState*> pointers;
    for (const ConsensusState& state : states) pointers.push_back(&state);
    const std::vector<Hash32> roots = state_roots(pointers, workers);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (roots[i] != batch.blocks[i].header.post_state_root) return false;
    }
    return true;
}

}  // namespace ozra::bench
