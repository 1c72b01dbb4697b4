#include <span>

#include "app/consensus_node/node_state.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/tickets.hpp"

namespace ozra::app::consensus_node {

using consensus::HeartbeatBlock;
using consensus::TicketTransaction;
using consensus::Transaction;

void NodeState::reconcile_after(const Hash32& former_tip) {
    // The abandoned blocks come oldest first; what they held is offered again
    // newest block first, each block's items in block order.
    std::vector<Transaction> reverted_transactions;
    std::vector<TicketTransaction> reverted_tickets;
    const std::vector<const HeartbeatBlock*> abandoned = chain_.blocks_off_active_chain(former_tip);
    for (auto block = abandoned.rbegin(); block != abandoned.rend(); ++block) {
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
    EntryFees fees;
    FeeRanking transaction_ranking;
    FeeRanking ticket_ranking;
    std::uint64_t bytes = 0;
    for (auto member = transaction_pool_.begin(); member != transaction_pool_.end();) {
        auto checked = consensus::check_pending_ledger_batch(tip, std::span<const Transaction>(&member->second, 1),
                                                             tip.height);
        if (!checked) {
            member = transaction_pool_.erase(member);
            continue;
        }
        // A member's size never changes; the stored one spares an encoding.
        const auto known = entry_fees_.find(member->first);
        const std::uint64_t size =
            known != entry_fees_.end() ? known->second.size : member->second.canonical(true).size();
        fees.emplace(member->first, EntryFee{*checked, size});
        transaction_ranking.insert(RankedEntry{member->first, EntryFee{*checked, size}});
        bytes += size;
        ++member;
    }
    for (auto member = ticket_pool_.begin(); member != ticket_pool_.end();) {
        auto checked =
            consensus::validate_pending_tickets(tip, std::span<const TicketTransaction>(&member->second, 1));
        if (!checked) {
            member = ticket_pool_.erase(member);
            continue;
        }
        const EntryFee entry{*checked, member->second.canonical_size()};
        fees.emplace(member->first, entry);
        ticket_ranking.insert(RankedEntry{member->first, entry});
        ++member;
    }
    transaction_pool_bytes_ = bytes;
    entry_fees_ = std::move(fees);
    transaction_ranking_ = std::move(transaction_ranking);
    ticket_ranking_ = std::move(ticket_ranking);

    for (auto member = candidate_pool_.begin(); member != candidate_pool_.end();) {
        if (pending_candidate_fee(member->second)) {
            ++member;
        } else {
            member = candidate_pool_.erase(member);
        }
    }

    reserved_inputs_.clear();
    for (const auto& [id, tx] : transaction_pool_) {
        for (const consensus::Input& input : tx.inputs) reserved_inputs_.insert(input.previous_output);
    }
    for (const auto& [id, ticket] : ticket_pool_) {
        for (const consensus::TicketInput& input : ticket.inputs) reserved_inputs_.insert(input.previous_output);
    }
}

std::size_t NodeState::restore_mempool(std::vector<Transaction> transactions, std::vector<TicketTransaction> tickets,
                                       std::vector<consensus::Sidecar> candidates) {
    std::size_t admitted = 0;
    for (TicketTransaction& ticket : tickets) {
        if (admit_ticket(std::move(ticket))) ++admitted;
    }
    for (Transaction& tx : transactions) {
        if (admit_transaction(std::move(tx))) ++admitted;
    }
    for (consensus::Sidecar& candidate : candidates) {
        auto changed = admit_candidate(std::move(candidate));
        if (changed && *changed) ++admitted;
    }
    return admitted;
}

}  // namespace ozra::app::consensus_node
