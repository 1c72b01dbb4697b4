/*
 * Applies a Heartbeat block to a parent state and gives the child state with the amounts paid.
 * Ledger transactions and their settlement come first, then new tickets, then the release of
 * ticket budgets, then the miner's payout, each stage working on the state left by the one before.
 * The parent is const, so a failed block leaves nothing in it to undo. apply_block_with puts
 * header checks in front of these stages and records the block's hash, anchor and Heartbeat entry
 * after them; check_block_run chains it over several blocks.
 */
#include "consensus/transition.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/checked_math.hpp"
#include "consensus/checked.hpp"
#include "consensus/encoding.hpp"
#include "consensus/hashing.hpp"
#include "consensus/header_checks.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/lottery_selection.hpp"
#include "consensus/pow.hpp"
#include "consensus/tickets.hpp"
#include "consensus/transition_payouts.hpp"

namespace ozra::consensus {

namespace {

// Inserts a new output; false when the outpoint is already taken.
bool insert_new(UtxoMap& utxos, const OutPoint& outpoint, const Output& output) {
    // insert_or_assign alone would replace an existing output and so lose its value, hence the
    // look-up first.
    if (utxos.contains(outpoint)) return false;
    utxos.insert_or_assign(outpoint, output);
    return true;
}

// Releases this block's share of every tracked ticket's budget and drops the
// tickets that have paid out in full.
CResult<std::uint64_t> release_ticket_budgets(ConsensusState& state, std::uint64_t height) {
    std::uint64_t released = 0;
    // Ids are collected and erased after the loop, so the map does not change while it is being
    // walked.
    std::vector<Hash32> finished;
    for (const auto& [id, ticket] : state.tracked_tickets) {
        const std::uint64_t amount = OZRA_TRY(ticket_release(ticket, height));
        released = OZRA_TRY(checked_add(released, amount));
        // ticket_release has refused a start above the height.
        if (height - ticket.start_height == saturating_add(ticket.duration, TICKET_RELEASE_EXTRA_BLOCKS - 1)) {
            // The last payment comes at start + duration + 8: a ticket started at 100 with
            // duration 50 is dropped at height 158, where the difference is 58. Its share for that
            // block is already in the sum.
            finished.push_back(id);
        }
    }
    for (const Hash32& id : finished) state.tracked_tickets.erase(id);
    return released;
}

// The outputs it adds, in key order: one payout id and ascending indexes.
CResult<AddedOutputs> credit_heartbeat_payout(ConsensusState& state, const Hash32& parent_block_hash,
                                              const HeartbeatBlock& block, const PayoutBreakdown& breakdown) {
    // The miner's share of transaction fees, the ticket fees and the released budgets are paid as
    // one amount. The subsidy and the winner's fees are left out because credit_settlement_outputs
    // has already paid them.
    std::uint64_t amount = OZRA_TRY(checked_add(breakdown.miner_transaction_fees, breakdown.ticket_inclusion_fees));
    amount = OZRA_TRY(checked_add(amount, breakdown.ticket_expenditure));
    AddedOutputs added;
    // With nothing to pay no output is made and no payout id is computed, and the empty list is a
    // success.
    if (amount == 0) return added;
    const HeartbeatHeader& header = block.header;
    std::optional<Hash32> candidate_hash;
    if (block.sidecar) candidate_hash = block.sidecar->header.hash();
    const Hash32 payout_id = heartbeat_payout_id(parent_block_hash, header.height, header.miner_public_key,
                                                 header.reward_split, candidate_hash, breakdown);
    const auto outputs = OZRA_TRY(heartbeat_payout_outputs(header.miner_public_key, header.reward_split, amount));
    added.reserve(outputs.size());
    for (const auto& [index, output] : outputs) {
        if (!insert_new(state.utxos, OutPoint{payout_id, index}, output)) {
            return invalid("duplicate Heartbeat payout ID");
        }
        added.emplace_back(OutPoint{payout_id, index}, output);
    }
    return added;
}

}  // namespace

// Pays the winner the subsidy at index 0 and the winner's fees at index 1. The indexes are fixed,
// so when the subsidy is zero the fees still go to index 1 and index 0 stays absent.
void credit_settlement_outputs(ConsensusState& state, const Hash32& parent_block_hash, std::uint64_t height,
                               const Hash32& candidate_hash, const Winner& winner, const Hash32& miner_public_key,
                               const PayoutBreakdown& breakdown) {
    // The ticket amounts are cleared in a copy, so the settlement id is the same whether the
    // breakdown comes from before or after the ticket stage.
    PayoutBreakdown settled = breakdown;
    settled.ticket_inclusion_fees = 0;
    settled.ticket_expenditure = 0;
    const Hash32 settlement_id =
        ledger_settlement_id(parent_block_hash, height, candidate_hash, winner.ticket_id, miner_public_key, settled);
    const Hash32 owner = key_address(winner.mining_public_key);
    if (breakdown.ledger_subsidy != 0) {
        state.utxos.insert_or_assign(OutPoint{settlement_id, 0}, Output{owner, breakdown.ledger_subsidy});
    }
    if (breakdown.winner_transaction_fees != 0) {
        state.utxos.insert_or_assign(OutPoint{settlement_id, 1}, Output{owner, breakdown.winner_transaction_fees});
    }
}

namespace {

// How much of a block is checked again. A block this node accepted, fully
// checked, and stored itself (`accepted`) skips the checks whose cost grows
// with the unspent-output set or the block's transactions: the walks of the
// whole state (the supply sum and the post-state root) and the Ledger
// transactions' rules and signatures, which its seal proves unchanged.
// A run of blocks (`root_apart`) gets every check but the post-state root,
// which check_block_run compares for all of them at once.
enum class Checks { full, accepted, root_apart };

// Runs the Ledger part of the block on a copy of the parent state. Without a winner or a sidecar
// only the height changes and the breakdown stays zero, yet the result is still a success.
CResult<TransitionResult> apply_ledger_stage_with(const ConsensusState& state, const HeartbeatBlock& block,
                                                  Checks checks) {
    const std::optional<Winner> winner = OZRA_TRY(validate_sidecar_selection(state, block));
    const std::uint64_t height = block.header.height;
    TransitionResult result{state, PayoutBreakdown{}, winner, UtxoMap{}};
    ConsensusState& next = result.state;
    next.height = height;
    if (!winner || !block.sidecar) return result;

    const Sidecar& sidecar = *block.sidecar;
    LedgerBatch batch;
    if (checks != Checks::accepted)
        batch = OZRA_TRY(check_ledger_batch(next.utxos, sidecar.transactions, sidecar.header.lottery_height));
    else
        batch = OZRA_TRY(accepted_ledger_batch(next.utxos, sidecar.transactions));
    // Spent outputs go first, so the insert that follows meets only outputs that survive the
    // batch.
    for (const OutPoint& spent : batch.spent) next.utxos.erase(spent);
    // The batch's outputs come in key order: transaction ids ascending, then positions.
    if (!next.utxos.insert_new_sorted(batch.outputs)) return invalid("duplicate transaction output ID");

    PayoutBreakdown& breakdown = result.breakdown;
    // The division rounds down and the winner gets the rest, so no unit is lost: fees of 7 split
    // into 3 for the miner and 4 for the winner.
    breakdown.miner_transaction_fees = batch.fees / 2;
    breakdown.winner_transaction_fees = batch.fees - breakdown.miner_transaction_fees;

    if (next.minted > MAX_MONEY) return invalid("minted supply exceeds MAX_MONEY");
    // The subsidy depends on the supply and block count before this block, so it has to be read
    // before both are raised below.
    breakdown.ledger_subsidy = ledger_subsidy(next.minted, next.ledger_blocks);
    next.minted = OZRA_TRY(checked_add(next.minted, breakdown.ledger_subsidy));
    next.ledger_blocks = OZRA_TRY(checked_add(next.ledger_blocks, 1));

    const Hash32 candidate_hash = sidecar.header.hash();
    credit_settlement_outputs(next, state.block_hash, height, candidate_hash, *winner, block.header.miner_public_key,
                              breakdown);
    return result;
}

}  // namespace

CResult<TransitionResult> apply_ledger_stage(const ConsensusState& state, const HeartbeatBlock& block) {
    return apply_ledger_stage_with(state, block, Checks::full);
}

namespace {

// Does everything up to the miner's payout. The fees and released budgets are only summed in the
// breakdown here; finish_transition_with turns them into outputs.
CResult<TransitionResult> transition_before_payout_with(const ConsensusState& state, const HeartbeatBlock& block,
                                                        Checks checks) {
    TransitionResult result = OZRA_TRY(apply_ledger_stage_with(state, block, checks));
    ConsensusState& next = result.state;
    // A copy shares the whole map, so keeping it costs no copy of the outputs.
    result.ticket_utxos = next.utxos;
    PayoutBreakdown& breakdown = result.breakdown;
    const HeartbeatHeader& header = block.header;
    const std::uint64_t height = header.height;

    // Tickets are checked against the state after the Ledger stage, so they can spend outputs made
    // by this block's Ledger transactions but not ones those spent. Their minimum budget likewise
    // follows from the supply and block count already raised by that stage.
    const TicketBatch tickets = OZRA_TRY(check_ticket_batch(next, height, block.tickets));
    breakdown.ticket_inclusion_fees = OZRA_TRY(checked_add(breakdown.ticket_inclusion_fees, tickets.fees));
    for (const OutPoint& spent : tickets.spent) next.utxos.erase(spent);
    for (const auto& [outpoint, output] : tickets.change_outputs) {
        if (!insert_new(next.utxos, outpoint, output)) return invalid("duplicate ticket change ID");
    }
    for (const TrackedTicket& ticket : tickets.tracked) {
        if (next.tracked_tickets.contains(ticket.id)) return invalid("duplicate tracked ticket ID");
        next.tracked_tickets.insert_or_assign(ticket.id, ticket);
    }

    // Runs after the new tickets are tracked, so they take part in the release of the block that
    // adds them.
    const std::uint64_t released = OZRA_TRY(release_ticket_budgets(next, height));
    breakdown.ticket_expenditure = OZRA_TRY(checked_add(breakdown.ticket_expenditure, released));
    return result;
}

// Takes the result of transition_before_payout_with for the same state and block, and changes it
// in place. It must run once per result, as a second call would add the work and the timestamp
// again.
CResult<AddedOutputs> finish_transition_with(TransitionResult& result, const ConsensusState& state,
                                             const HeartbeatBlock& block, Checks checks) {
    ConsensusState& next = result.state;
    const HeartbeatHeader& header = block.header;
    AddedOutputs added = OZRA_TRY(credit_heartbeat_payout(next, state.block_hash, block, result.breakdown));

    // Counted after finished tickets were dropped, so a block may fill the places that it frees
    // itself.
    if (next.tracked_tickets.size() > MAX_TRACKED_TICKETS) return invalid("tracked ticket cap exceeded");
    if (checks != Checks::accepted) {
        // The payout has to be credited before this sum, because until then the miner's share of
        // the fees is in no output and the total would fall short of minted.
        const std::uint64_t total = OZRA_TRY(next.monetary_total());
        if (total != next.minted) return invalid("monetary invariant violated");
    }
    if (next.minted > MAX_MONEY) return invalid("money supply exceeds MAX_MONEY");

    next.block_timestamp = header.timestamp;
    next.target = header.target;
    next.recent_timestamps.push_back(header.timestamp);
    // Drops from the front, where the oldest timestamps are, until KEPT_TIMESTAMPS remain.
    if (next.recent_timestamps.size() > KEPT_TIMESTAMPS) {
        next.recent_timestamps.erase(next.recent_timestamps.begin(),
                                     next.recent_timestamps.end() - static_cast<std::ptrdiff_t>(KEPT_TIMESTAMPS));
    }

    next.work += OZRA_TRY(block_work(header.target));
    // The block's own hash is not computed at this stage, so the anchor is cleared here and
    // apply_block_with sets it. Without a sidecar the parent's anchor carries over.
    if (block.sidecar) next.ledger_anchor = Hash32{};
    return added;
}

CResult<TransitionResult> transition_with(const ConsensusState& state, const HeartbeatBlock& block, Checks checks) {
    TransitionResult result = OZRA_TRY(transition_before_payout_with(state, block, checks));
    // The list of added outputs is not needed here, since the outputs are already in the result's
    // state.
    OZRA_TRY(finish_transition_with(result, state, block, checks));
    return result;
}

// The common path of full, accepted and run checks. Proof of work, the header shell and the payout
// commitment are checked in each mode, and only the full mode compares the state root here.
CResult<TransitionResult> apply_block_with(const ConsensusState& state, const HeartbeatBlock& block, std::uint64_t now,
                                           Checks checks) {
    const HeartbeatHeader& header = block.header;
    // The header encoding, the target bound and the hash against the target.
    OZRA_TRY(check_proof_of_work(header));
    OZRA_TRY(validate_header_shell(state, block, now));

    TransitionResult result = OZRA_TRY(transition_with(state, block, checks));
    if (result.breakdown.commitment() != header.payout_commitment) return invalid("invalid payout commitment");
    ConsensusState& next = result.state;
    if (checks == Checks::full && next.state_root() != header.post_state_root) return invalid("invalid post-state root");

    const Hash32 block_hash = header.hash();
    // Until this point next still carries the parent's hash, and callers of transition alone get
    // it that way.
    next.block_hash = block_hash;
    if (block.sidecar) next.ledger_anchor = block_hash;
    // The anchor must be set before this entry is made: a block with a sidecar then records itself
    // as the anchor, and one without records the anchor it inherited.
    next.recent_heartbeats.push_back(Heartbeat{block_hash, next.ledger_anchor, header.height});
    std::erase_if(next.recent_heartbeats, [&](const Heartbeat& entry) {
        // An entry exactly LOTTERY_WINDOW blocks back is kept. If the window were 10, a block at
        // height 100 would keep entries from 90 on and drop 89. The saturating sum keeps a very
        // large height from wrapping and being dropped.
        return saturating_add(entry.height, LOTTERY_WINDOW) < header.height;
    });
    return result;
}

}  // namespace

// Leaves the block hash and the recent Heartbeats as in the parent, and compares neither the
// payout commitment nor the state root with the header.
CResult<TransitionResult> transition(const ConsensusState& state, const HeartbeatBlock& block) {
    return transition_with(state, block, Checks::full);
}

CResult<TransitionResult> transition_before_payout(const ConsensusState& state, const HeartbeatBlock& block) {
    return transition_before_payout_with(state, block, Checks::full);
}

CResult<AddedOutputs> finish_transition(TransitionResult& result, const ConsensusState& state,
                                        const HeartbeatBlock& block) {
    return finish_transition_with(result, state, block, Checks::full);
}

CResult<TransitionResult> apply_block_keeping_result(const ConsensusState& state, const HeartbeatBlock& block,
                                                     std::uint64_t now) {
    return apply_block_with(state, block, now, Checks::full);
}

CResult<ConsensusState> apply_block(const ConsensusState& state, const HeartbeatBlock& block, std::uint64_t now) {
    TransitionResult result = OZRA_TRY(apply_block_keeping_result(state, block, now));
    return std::move(result.state);
}

// Returns the longest leading part of the run that is valid, so a result shorter than the input
// marks the first bad block by its length and carries no error. Each block is applied to the state
// of the one before it.
std::vector<CheckedBlock> check_block_run(const ConsensusState& state, std::span<const HeartbeatBlock> blocks,
                                          std::uint64_t now, std::size_t workers) {
    std::vector<CheckedBlock> run;
    // The full reserve keeps push_back from moving the elements, since parent refers to the last
    // one while the next is being added.
    run.reserve(blocks.size());
    for (const HeartbeatBlock& block : blocks) {
        const ConsensusState& parent = run.empty() ? state : run.back().applied.state;
        // A block that does not follow its parent ends the run, and the blocks before it are still
        // returned.
        if (block.header.parent != parent.block_hash) break;
        auto applied = apply_block_with(parent, block, now, Checks::root_apart);
        if (!applied) break;
        const Hash32 hash = applied->state.block_hash;
        run.push_back(CheckedBlock{hash, parent.block_hash, std::move(applied).value()});
    }
    std::vector<const ConsensusState*> states;
    states.reserve(run.size());
    for (const CheckedBlock& checked : run) states.push_back(&checked.applied.state);
    const std::vector<Hash32> roots = state_roots(states, workers);
    // A wrong root also discards the blocks after it, as their states were built on that one. If
    // five blocks were applied and the third root differs, two are kept.
    std::size_t kept = 0;
    while (kept < run.size() && roots[kept] == blocks[kept].header.post_state_root) ++kept;
    run.resize(kept);
    return run;
}

CResult<TransitionResult> reapply_accepted_block_keeping_result(const ConsensusState& state,
                                                                const HeartbeatBlock& block) {
    // The largest time is passed as now, so the caller needs no clock to replay a block. The state
    // root is not compared in this mode, so the state must be the one on which the block was
    // accepted.
    return apply_block_with(state, block, std::numeric_limits<std::uint64_t>::max(), Checks::accepted);
}

CResult<ConsensusState> reapply_accepted_block(const ConsensusState& state, const HeartbeatBlock& block) {
    TransitionResult result = OZRA_TRY(reapply_accepted_block_keeping_result(state, block));
    return std::move(result.state);
}

}  // namespace ozra::consensus
