#include "consensus/block_template.hpp"

#include "consensus/checked.hpp"
#include "consensus/difficulty.hpp"
#include "consensus/hashing.hpp"
#include "consensus/header_checks.hpp"
#include "consensus/network.hpp"
#include "consensus/nonce_search.hpp"
#include "consensus/transition.hpp"

namespace ozra::consensus {

CResult<HeartbeatBlock> child_template(const ConsensusState& state, std::uint64_t timestamp,
                                       const Hash32& miner_public_key, std::vector<RewardShare> reward_split,
                                       std::vector<TicketTransaction> tickets, std::optional<Sidecar> sidecar) {
    const std::uint64_t height = OZRA_TRY(checked_add(state.height, 1));
    std::vector<Hash32> ticket_ids;
    ticket_ids.reserve(tickets.size());
    for (const TicketTransaction& ticket : tickets) ticket_ids.push_back(ticket.id());
    const ChainParams& params = chain_params();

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
    h.block_version = height >= params.stratum_activation_height ? STRATUM_BLOCK_VERSION : 0;
    h.extranonce = 0;
    h.reward_split = std::move(reward_split);
    block.tickets = std::move(tickets);
    block.sidecar = std::move(sidecar);

    OZRA_TRY(check_header_encoding(h));
    OZRA_TRY(validate_header_shell(state, block, timestamp));
    const TransitionResult applied = OZRA_TRY(transition(state, block));
    h.post_state_root = applied.state.state_root();
    h.payout_commitment = applied.breakdown.commitment();
    return block;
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
        if (stop.load(std::memory_order_relaxed)) return std::optional<MinedBlock>();
        return arithmetic_error();  // every worker ran out of nonces
    }
    block.header = std::move(*found);
    ConsensusState child = OZRA_TRY(apply_block(state, block, timestamp));
    return std::optional<MinedBlock>(MinedBlock{std::move(block), std::move(child)});
}

}  // namespace ozra::consensus
