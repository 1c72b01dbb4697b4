#pragma once
// The state transition: the only place where money is created and paid out.
// Every operation works on its own copy of the parent state, so a refused
// block leaves nothing behind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "consensus/error.hpp"
#include "consensus/lottery.hpp"
#include "consensus/payout.hpp"
#include "consensus/state_root.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

struct TransitionResult {
    ConsensusState state;
    PayoutBreakdown breakdown;
    // The winner whose sidecar the block carries; none when it carries none.
    std::optional<Winner> winner;
    // The unspent outputs as the Ledger stage left them, which the block's
    // tickets spend; filled by transition, empty after apply_ledger_stage alone.
    UtxoMap ticket_utxos;
};

// Full check and application of a block to the state of its parent. `now` is
// the caller's Unix time; the largest u64 switches the future bound off.
CResult<ConsensusState> apply_block(const ConsensusState& state, const HeartbeatBlock& block, std::uint64_t now);

// apply_block keeping the whole transition result: the child state beside
// the breakdown, the winner and the outputs the tickets spent.
CResult<TransitionResult> apply_block_keeping_result(const ConsensusState& state, const HeartbeatBlock& block,
                                                     std::uint64_t now);

// A block that check_block_run found to pass every check of apply_block on
// the state of `parent_hash`, with what apply_block_keeping_result gives.
struct CheckedBlock {
    Hash32 hash;
    Hash32 parent_hash;
    TransitionResult applied;
};

// apply_block for a run of blocks, each on the state after the one before
// it, the first on `state`: the transitions one after another, then the
// post-state roots of all of them on up to `workers` threads, the calling
// one (a blocking thread) included. The blocks that pass every check, up to
// the first that fails any or that is not the child of the one before;
// nothing of that block or the blocks after it. A block's state depends only
// on its parent's state and its own content, so a checked block stands for
// apply_block of exactly that block on exactly that parent.
std::vector<CheckedBlock> check_block_run(const ConsensusState& state, std::span<const HeartbeatBlock> blocks,
                                          std::uint64_t now, std::size_t workers);

// The state after a block that this node accepted, fully checked, and stored
// itself, rebuilt at a restart: apply_block without the two checks that walk
// the whole state (the supply sum and the post-state root), whose cost grows
// with the unspent outputs, and without checking the Ledger transactions
// again (accepted_ledger_batch). Never for a block from anywhere else.
CResult<ConsensusState> reapply_accepted_block(const ConsensusState& state, const HeartbeatBlock& block);
// The same, keeping the whole transition result.
CResult<TransitionResult> reapply_accepted_block_keeping_result(const ConsensusState& state,
                                                                const HeartbeatBlock& block);

// Application of the block body; relies on the header checks of apply_block.
CResult<TransitionResult> transition(const ConsensusState& state, const HeartbeatBlock& block);

// transition in two steps, for templates that differ only in their reward
// split: everything before the Heartbeat payout once, then on a copy of that
// result per split the payout and the checks after it. finish_transition
// takes a block that differs from the one given to transition_before_payout
// at most in its reward split, and returns the outputs of the payout.
CResult<TransitionResult> transition_before_payout(const ConsensusState& state, const HeartbeatBlock& block);
CResult<AddedOutputs> finish_transition(TransitionResult& result, const ConsensusState& state,
                                        const HeartbeatBlock& block);

// The sidecar's transactions, the Ledger subsidy and the winner's settlement;
// the breakdown holds only its first three amounts.
CResult<TransitionResult> apply_ledger_stage(const ConsensusState& state, const HeartbeatBlock& block);

// Credits the winner's subsidy (index 0) and fee half (index 1) under the
// settlement id; zero amounts create no output.
void credit_settlement_outputs(ConsensusState& state, const Hash32& parent_block_hash, std::uint64_t height,
                               const Hash32& candidate_hash, const Winner& winner, const Hash32& miner_public_key,
                               const PayoutBreakdown& breakdown);

}  // namespace ozra::consensus
