/*
 * Assembles what the next Heartbeat block carries, then turns it into templates or a mined block
 * with no further help from the node state. prepare_next settles the Ledger block first, from the
 * winners and the candidate pool, then takes tickets that do not collide with it, and copies both
 * with the tip state into a PreparedHeartbeat. The template methods leave that snapshot unchanged,
 * so it can serve again, while the mining methods move its tickets and sidecar out and use it up.
 */
#include "app/consensus_node/node_state.hpp"
#include "consensus/block_template.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::consensus_node {

using consensus::HeartbeatBlock;
using consensus::Sidecar;

Sidecar unsigned_candidate(const consensus::Winner& winner, std::vector<consensus::Transaction> batch) {
    Sidecar sidecar;
    sidecar.header.version = consensus::CANDIDATE_VERSION;
    sidecar.header.lottery_heartbeat = winner.lottery_heartbeat;
    sidecar.header.lottery_height = winner.lottery_height;
    sidecar.header.parent_anchor = winner.parent_anchor;
    sidecar.header.ticket_id = winner.ticket_id;
    sidecar.header.slot = winner.slot;
    sidecar.header.lottery_output = winner.lottery_output;
    // The ids are gathered in batch order and before the batch is moved into the sidecar; the root
    // commits to that order, so the transactions must not be rearranged afterwards.
    std::vector<Hash32> ids;
    ids.reserve(batch.size());
    for (const auto& tx : batch) ids.push_back(consensus::transaction_id(tx));
    sidecar.header.transactions_root = consensus::merkle_root(ids);
    sidecar.transactions = std::move(batch);
    return sidecar;
}

Sidecar canonical_empty_fallback(const consensus::Winner& winner) { return unsigned_candidate(winner, {}); }

Outcome<PreparedHeartbeat> NodeState::prepare_next() const {
    auto winners = next_winners();
    if (!winners) return Unexpected{Error(winners.error()).context("selecting Ledger winner")};

    std::optional<Sidecar> sidecar;
    // A deadline winner gets the empty block whatever the candidate pool holds; pending candidates
    // count only without one.
    if ((*winners)->deadline_winner) {
        sidecar = canonical_empty_fallback(*(*winners)->deadline_winner);
    } else {
        const Sidecar* best = nullptr;
        std::uint64_t best_fee = 0;
        Hash32 best_hash{};
        for (const auto& [key, pending] : candidate_pool_) {
            auto fee = fee_on_tip(pending);
            // A candidate without a fee on the active tip is passed over, so one that no longer
            // fits does not stop the node from preparing a block.
            if (!fee) continue;
            const Sidecar& candidate = pending.sidecar;
            const Hash32 hash = candidate.header.hash();
            // The highest fee wins and the smaller header hash breaks a tie, so the choice does
            // not depend on the pool's order. With fees 5, 9 and 9 and hashes 01, 07 and 03, the
            // third is taken.
            if (best == nullptr || *fee > best_fee || (*fee == best_fee && hash < best_hash)) {
                best = &candidate;
                best_fee = *fee;
                best_hash = hash;
            }
        }
        // With no usable candidate the sidecar stays empty and the Heartbeat carries tickets
        // alone.
        if (best != nullptr) sidecar = *best;
    }

    // The tickets travel in the same block as the Ledger transactions, so outpoints these spend
    // are kept from the ticket selection; otherwise one output could be spent twice in one block.
    std::set<consensus::OutPoint> spent;
    if (sidecar) {
        for (const consensus::Transaction& tx : sidecar->transactions) {
            for (const consensus::Input& input : tx.inputs) spent.insert(input.previous_output);
        }
    }
    std::vector<consensus::TicketTransaction> tickets = select_tickets(spent);
    return PreparedHeartbeat{tip_state(), std::move(tickets), std::move(sidecar)};
}

Outcome<HeartbeatBlock> PreparedHeartbeat::make_template(std::uint64_t timestamp, const Hash32& miner_public_key,
                                                         std::vector<consensus::RewardShare> reward_split) const {
    auto block = consensus::child_template(parent, timestamp, miner_public_key, std::move(reward_split), tickets,
                                           sidecar);
    if (!block) return Unexpected{Error(block.error()).context("building Heartbeat template")};
    return std::move(*block);
}

std::vector<Outcome<HeartbeatBlock>> PreparedHeartbeat::make_templates(
    std::uint64_t timestamp, const Hash32& miner_public_key,
    std::span<const std::vector<consensus::RewardShare>> reward_splits, std::size_t workers) const {
    auto blocks =
        consensus::child_templates(parent, timestamp, miner_public_key, reward_splits, tickets, sidecar, workers);
    std::vector<Outcome<HeartbeatBlock>> out;
    out.reserve(blocks.size());
    // Each result is converted by itself, so a reward split that fails leaves an error in its
    // place and the templates of the others stand.
    for (auto& block : blocks) {
        if (block)
            out.emplace_back(std::move(*block));
        else
            out.emplace_back(Unexpected{Error(block.error()).context("building Heartbeat template")});
    }
    return out;
}

Outcome<HeartbeatBlock> PreparedHeartbeat::mine_with_workers(std::uint64_t timestamp, const Hash32& miner_public_key,
                                                             std::uint64_t workers) && {
    // This flag is never raised, so the search has no outside stop; the null pointer means no
    // hashes are counted for the caller.
    const std::atomic<bool> never{false};
    auto mined = consensus::mine_child_until_with_counter(parent, timestamp, miner_public_key, std::move(tickets),
                                                          std::move(sidecar), workers, never, nullptr);
    if (!mined) return Unexpected{Error(mined.error()).context("mining prepared Heartbeat")};
    // With no stop flag to explain it, a search that ends without a block is an error here, unlike
    // in mine_until_counted.
    if (!*mined) return Unexpected{Error("nonce search ended without a block").context("mining prepared Heartbeat")};
    return std::move((*mined)->block);
}

Outcome<std::optional<HeartbeatBlock>> PreparedHeartbeat::mine_until_counted(
    std::uint64_t timestamp, const Hash32& miner_public_key, std::uint64_t workers, const std::atomic<bool>& stop,
    std::atomic<std::uint64_t>& hash_counter) && {
    auto mined = consensus::mine_child_until_with_counter(parent, timestamp, miner_public_key, std::move(tickets),
                                                          std::move(sidecar), workers, stop, &hash_counter);
    if (!mined) return Unexpected{Error(mined.error()).context("mining prepared Heartbeat")};
    // Being stopped is a normal end, reported as a success that holds no block, so callers must
    // test the result twice: for an error, then for a block.
    if (!*mined) return std::optional<HeartbeatBlock>{};
    return std::optional<HeartbeatBlock>{std::move((*mined)->block)};
}

}  // namespace ozra::app::consensus_node
