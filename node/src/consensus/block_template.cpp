/*
 * Builds the next block on a parent state, for one reward split or for a batch of them, and mines
 * it. The steps that do not depend on the reward split come first. The header is then checked
 * while its post-state root and payout commitment are still unset, because both are results of the
 * transition and are filled in from it. Mining takes a finished template, searches for its nonce
 * and runs the found block through apply_block to get the child state.
 */
#include "consensus/block_template.hpp"

#include "consensus/checked.hpp"
#include "consensus/difficulty.hpp"
#include "consensus/hashing.hpp"
#include "consensus/header_checks.hpp"
#include "consensus/network.hpp"
#include "consensus/nonce_search.hpp"
#include "consensus/parallel.hpp"
#include "consensus/state_root.hpp"
#include "consensus/transition.hpp"

namespace ozra::consensus {

namespace {

// Steps every template of one parent shares: the height, the ticket ids, the
// target and the header before its reward split, post-state root and payout
// commitment.
CResult<HeartbeatBlock> template_shell(const ConsensusState& state, std::uint64_t timestamp,
                                       const Hash32& miner_public_key, std::vector<TicketTransaction> tickets,
                                       std::optional<Sidecar> sidecar) {
    // At the largest u64 height the addition is an error instead of wrapping to 0.
    const std::uint64_t height = OZRA_TRY(checked_add(state.height, 1));
    std::vector<Hash32> ticket_ids;
    ticket_ids.reserve(tickets.size());
    for (const TicketTransaction& ticket : tickets) ticket_ids.push_back(ticket.id());
    const ChainParams& params = chain_params();

    // The last timestamp is the parent's and the one before it the grandparent's: {100, 160} gives
    // 160 and 100. A single entry leaves the grandparent absent. The target has to equal what
    // Chain::child_target finds, since Chain::submit compares the two.
    const auto& timestamps = state.recent_timestamps;
    if (timestamps.empty()) return invalid("missing target context");
    std::optional<std::uint64_t> grandparent_timestamp;
    if (timestamps.size() >= 2) grandparent_timestamp = timestamps[timestamps.size() - 2];
    const Hash32 target = OZRA_TRY(next_target(state.target, grandparent_timestamp, timestamps.back()));

    HeartbeatBlock block;
    HeartbeatHeader& h = block.header;
    h.protocol_version = HEARTBEAT_PROTOCOL_VERSION;
    h.network = std::string(params.network_id);
    h.height = height;
    h.parent = state.block_hash;
    h.timestamp = timestamp;
    h.target = target;
    h.nonce = 0;
    h.miner_public_key = miner_public_key;
    h.tickets_root = merkle_root(ticket_ids);
    if (sidecar) h.candidate_hash = sidecar->header.hash();
    // The activation height itself already counts: with activation at 10, a parent at height 9
    // gives a Stratum block and a parent at 8 gives version 0.
    h.block_version = height >= params.stratum_activation_height ? STRATUM_BLOCK_VERSION : 0;
    h.extranonce = 0;
    block.tickets = std::move(tickets);
    block.sidecar = std::move(sidecar);
    return block;
}

// The checks of a template's header as a received block's.
CStatus check_template_header(const ConsensusState& state, const HeartbeatBlock& block, std::uint64_t timestamp) {
    OZRA_TRY(check_header_encoding(block.header));
    return validate_header_shell(state, block, timestamp);
}

}  // namespace

CResult<HeartbeatBlock> child_template(const ConsensusState& state, std::uint64_t timestamp,
                                       const Hash32& miner_public_key, std::vector<RewardShare> reward_split,
                                       std::vector<TicketTransaction> tickets, std::optional<Sidecar> sidecar) {
    HeartbeatBlock block =
        OZRA_TRY(template_shell(state, timestamp, miner_public_key, std::move(tickets), std::move(sidecar)));
    HeartbeatHeader& h = block.header;
    h.reward_split = std::move(reward_split);
    // Runs once the reward split is set, and turns a bad header away before the work of the
    // transition.
    OZRA_TRY(check_template_header(state, block, timestamp));
    const TransitionResult applied = OZRA_TRY(transition(state, block));
    h.post_state_root = applied.state.state_root();
    h.payout_commitment = applied.breakdown.commitment();
    return block;
}

std::vector<CResult<HeartbeatBlock>> child_templates(const ConsensusState& state, std::uint64_t timestamp,
                                                     const Hash32& miner_public_key,
                                                     std::span<const std::vector<RewardShare>> reward_splits,
                                                     std::vector<TicketTransaction> tickets,
                                                     std::optional<Sidecar> sidecar, std::size_t workers) {
    const std::size_t count = reward_splits.size();
    CResult<HeartbeatBlock> shell =
        template_shell(state, timestamp, miner_public_key, std::move(tickets), std::move(sidecar));
    // The shell does not depend on the split, so its error goes into every slot; no splits give an
    // empty vector.
    if (!shell) return std::vector<CResult<HeartbeatBlock>>(count, shell);
    // The transition before the payout does not read the reward split.
    const CResult<TransitionResult> before = transition_before_payout(state, *shell);

    // Each template: its header checks, then the shared transition's error or
    // its own payout and the checks after it.
    std::vector<CResult<HeartbeatBlock>> results(count, invalid("template not built"));
    // Slot i of added and of results is written by task i alone, so the threads need no lock.
    std::vector<AddedOutputs> added(count);
    std::vector<std::size_t> built;
    run_on_workers(count, workers, [&](std::size_t i) {
        HeartbeatBlock block = *shell;
        block.header.reward_split = reward_splits[i];
        // The header error comes ahead of the shared transition's, the order in which
        // child_template would meet them.
        if (CStatus checked = check_template_header(state, block, timestamp); !checked) {
            results[i] = Unexpected{std::move(checked).error()};
            return;
        }
        if (!before) {
            results[i] = Unexpected{before.error()};
            return;
        }
        // finish_transition works on a copy, because the other tasks still read the shared result.
        TransitionResult applied = *before;
        CResult<AddedOutputs> payout = finish_transition(applied, state, block);
        if (!payout) {
            results[i] = Unexpected{std::move(payout).error()};
            return;
        }
        added[i] = std::move(*payout);
        block.header.payout_commitment = applied.breakdown.commitment();
        results[i] = std::move(block);
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (results[i]) built.push_back(i);
    }
    // Also the way out when the shared transition failed: each slot then holds an error, and
    // before->state must not be read.
    if (built.empty()) return results;

    // The states after the payouts differ from the state before them only in
    // the payout outputs, so their roots share the walk of that state.
    std::vector<AddedOutputs> own;
    own.reserve(built.size());
    for (std::size_t i : built) own.push_back(std::move(added[i]));
    const std::vector<Hash32> roots = state_roots_with_outputs(before->state, own, workers);
    // Roots come in the order of built, not of the splits: if split 1 of 4 failed, built is {0, 2,
    // 3} and roots[1] belongs to results[2].
    for (std::size_t k = 0; k < built.size(); ++k) results[built[k]]->header.post_state_root = roots[k];
    return results;
}

CResult<std::optional<MinedBlock>> mine_child_until_with_counter(
    const ConsensusState& state, std::uint64_t timestamp, const Hash32& miner_public_key,
    std::vector<TicketTransaction> tickets, std::optional<Sidecar> sidecar, std::uint64_t workers,
    const std::atomic<bool>& stop, std::atomic<std::uint64_t>* hash_counter) {
    if (workers == 0) return invalid("mining requires at least one worker");
    HeartbeatBlock block =
        OZRA_TRY(child_template(state, timestamp, miner_public_key, {}, std::move(tickets), std::move(sidecar)));

    std::optional<HeartbeatHeader> found = mine_nonce_with_workers(block.header, workers, stop, hash_counter);
    if (!found) {
        // With no nonce found, a raised stop flag is reported as a stop, even if the nonces ran
        // out at the same moment.
        if (stop.load(std::memory_order_relaxed)) return std::optional<MinedBlock>();
        return arithmetic_error();  // every worker ran out of nonces
    }
    block.header = std::move(*found);
    // The block's own timestamp stands in for the current time, so the future-timestamp bound
    // cannot refuse it.
    ConsensusState child = OZRA_TRY(apply_block(state, block, timestamp));
    return std::optional<MinedBlock>(MinedBlock{std::move(block), std::move(child)});
}

}  // namespace ozra::consensus
