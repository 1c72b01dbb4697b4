#include "app/consensus_node/admission.hpp"

#include <span>
#include <utility>

#include "app/consensus_node/node_state.hpp"
#include "consensus/hashing.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/tickets.hpp"

namespace ozra::app::consensus_node {

TransactionVerdict check_against(const TipSnapshot& tip, const consensus::Transaction& transaction) {
    const consensus::ConsensusState& state = *tip.state;
    return TransactionVerdict{
        consensus::transaction_id(transaction), tip.tip_hash,
        consensus::check_pending_ledger_batch(state, std::span<const consensus::Transaction>(&transaction, 1),
                                              state.height)};
}

TicketVerdict check_against(const TipSnapshot& tip, const consensus::TicketTransaction& ticket) {
    return TicketVerdict{
        ticket.id(), tip.tip_hash,
        consensus::validate_pending_tickets(*tip.state, std::span<const consensus::TicketTransaction>(&ticket, 1))};
}

Status NodeState::precheck_transaction(const consensus::Transaction& transaction) const {
    const Bytes canonical = transaction.canonical(true);
    return transaction_prechecks(transaction, consensus::tagged_hash(consensus::tags::TX, canonical), canonical.size());
}

TipSnapshot NodeState::tip_snapshot() const {
    return TipSnapshot{chain_.tip_hash(), std::make_shared<const consensus::ConsensusState>(tip_state())};
}

Status NodeState::precheck_ticket(const consensus::TicketTransaction& ticket) const {
    return ticket_prechecks(ticket, ticket.id(), ticket.canonical_size());
}

void NodeState::offer_verdict(TransactionVerdict verdict) {
    verdicts_.insert_or_assign(verdict.id, OfferedVerdict{false, verdict.tip_hash, std::move(verdict.fee)});
}

void NodeState::offer_verdict(TicketVerdict verdict) {
    verdicts_.insert_or_assign(verdict.id, OfferedVerdict{true, verdict.tip_hash, std::move(verdict.fee)});
}

std::optional<consensus::CResult<std::uint64_t>> NodeState::take_verdict(const Hash32& id, bool ticket) {
    const auto found = verdicts_.find(id);
    if (found == verdicts_.end()) return std::nullopt;
    std::optional<consensus::CResult<std::uint64_t>> fee;
    if (found->second.ticket == ticket && found->second.tip_hash == chain_.tip_hash())
        fee.emplace(std::move(found->second.fee));
    verdicts_.erase(found);
    return fee;
}

}  // namespace ozra::app::consensus_node
