/*
 * Brings the pending pools in line with a changed active chain. NodeState::reconcile_after gathers
 * what the abandoned blocks held, lets reconcile_pools recheck the pools against the new tip and
 * rebuild reserved_inputs_, and only then offers the gathered objects through restore_mempool. The
 * order matters: admission tests an object's inputs against reserved_inputs_, which must no longer
 * name inputs of members that were dropped.
 */
#include <span>

#include "app/consensus_node/node_state.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/tickets.hpp"

namespace ozra::app::consensus_node {

using consensus::HeartbeatBlock;
using consensus::TicketTransaction;
using consensus::Transaction;

// Call it once chain_ has its new tip: the abandoned blocks are found by holding former_tip
// against the chain as it stands, and the pools are checked against tip_state().
void NodeState::reconcile_after(const Hash32& former_tip) {
    // The abandoned blocks come oldest first; what they held is offered again
    // newest block first, each block's items in block order.
    std::vector<Transaction> reverted_transactions;
    std::vector<TicketTransaction> reverted_tickets;
    const std::vector<consensus::BlockRef> abandoned = chain_.blocks_off_active_chain(former_tip);
    for (auto block = abandoned.rbegin(); block != abandoned.rend(); ++block) {
        // A block without a sidecar gives back only its tickets.
        if ((*block)->sidecar) {
            const auto& txs = (*block)->sidecar->transactions;
            reverted_transactions.insert(reverted_transactions.end(), txs.begin(), txs.end());
        }
        reverted_tickets.insert(reverted_tickets.end(), (*block)->tickets.begin(), (*block)->tickets.end());
    }
    ++mempool_revision_;
    reconcile_pools();
    restore_mempool(std::move(reverted_transactions), std::move(reverted_tickets), {});
}

void NodeState::reconcile_pools() {
    const consensus::ConsensusState& tip = tip_state();
    // Each member is checked alone against the new tip; the callback gives the fee found there, or
    // nothing when the check fails.
    transactions_.retain([&](const Hash32&, const Transaction& member) -> std::optional<std::uint64_t> {
        auto checked = consensus::check_pending_ledger_batch(tip, std::span<const Transaction>(&member, 1), tip.height);
        if (!checked) return std::nullopt;
        return *checked;
    });
    tickets_.retain([&](const Hash32&, const TicketTransaction& member) -> std::optional<std::uint64_t> {
        auto checked = consensus::validate_pending_tickets(tip, std::span<const TicketTransaction>(&member, 1));
        if (!checked) return std::nullopt;
        return *checked;
    });

    for (auto member = candidate_pool_.begin(); member != candidate_pool_.end();) {
        // erase returns the following element, so only the branch that keeps a candidate advances
        // the iterator.
        if (auto fee = fee_on_tip(member->second)) {
            member->second.checked_on = chain_.tip_hash();
            member->second.fee = *fee;
            ++member;
        } else {
            member = candidate_pool_.erase(member);
        }
    }

    // Rebuilt from nothing, so that inputs of dropped members are free again. Only the two pools
    // below reserve inputs; candidates do not.
    reserved_inputs_.clear();
    const auto reserve_all = [&](const auto& pool) {
        for (const auto& [id, member] : pool.items()) {
            for (const consensus::OutPoint& outpoint : spent_outpoints(member)) reserved_inputs_.insert(outpoint);
        }
    };
    reserve_all(transactions_);
    reserve_all(tickets_);
}

std::size_t NodeState::restore_mempool(std::vector<Transaction> transactions, std::vector<TicketTransaction> tickets,
                                       std::vector<consensus::Sidecar> candidates) {
    std::size_t admitted = 0;
    // A refused object is skipped without stopping the rest, and only the returned count shows it.
    for (TicketTransaction& ticket : tickets) {
        if (admit_ticket(std::move(ticket))) ++admitted;
    }
    for (Transaction& tx : transactions) {
        if (admit_transaction(std::move(tx))) ++admitted;
    }
    for (consensus::Sidecar& candidate : candidates) {
        // A candidate counts only when the call succeeds and also reports a change.
        auto changed = admit_candidate(std::move(candidate));
        if (changed && *changed) ++admitted;
    }
    return admitted;
}

}  // namespace ozra::app::consensus_node
