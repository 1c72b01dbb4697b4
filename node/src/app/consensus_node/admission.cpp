/*
 * Checks pending items against a copy of the tip and passes the results to the node as verdicts
 * that can be taken once. check_against reads only the snapshot and stamps its verdict with the
 * item's id and the snapshot's tip hash. offer_verdict files that under the id in verdicts_, and
 * take_verdict releases it only for the same kind of item on the same tip. The lottery winners in
 * a snapshot come from a cache guarded by a mutex of its own.
 */
#include "app/consensus_node/admission.hpp"

#include <span>
#include <utility>

#include "app/consensus_node/node_state.hpp"
#include "base/sha256.hpp"
#include "consensus/hashing.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/lottery_selection.hpp"
#include "consensus/tickets.hpp"

namespace ozra::app::consensus_node {

// The transaction is checked as a batch of one, so the verdict says nothing about clashes with
// other pending transactions. The span points at the caller's object and copies nothing.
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

void fill_next_winners(TipSnapshot& tip) {
    if (tip.next_winners) return;
    // The draw is for the block after the tip: on a state at height 41 it gives the winners for
    // 42.
    auto winners = consensus::inclusion_winners(*tip.state, tip.state->height + 1);
    if (winners) tip.next_winners = std::make_shared<const consensus::InclusionWinners>(std::move(*winners));
}

Hash32 verdict_id(const consensus::Sidecar& candidate) { return Sha256::digest(candidate.canonical()); }

CandidateVerdict check_against(const TipSnapshot& tip, const consensus::Sidecar& candidate) {
    const consensus::ConsensusState& state = *tip.state;
    // Passed as a callable, so the winners are worked out only if the check asks for them. The
    // snapshot is const and does not keep the result, so each candidate repeats the draw unless
    // fill_next_winners ran first.
    const auto next_winners = [&]() -> consensus::CResult<SharedWinners> {
        if (tip.next_winners) return tip.next_winners;
        auto winners = consensus::inclusion_winners(state, state.height + 1);
        if (!winners) return Unexpected{std::move(winners).error()};
        return std::make_shared<const consensus::InclusionWinners>(std::move(*winners));
    };
    return CandidateVerdict{verdict_id(candidate), tip.tip_hash,
                            consensus::pending_candidate_fee_with(state, candidate, next_winners)};
}

Status NodeState::precheck_transaction(const consensus::Transaction& transaction) const {
    // Encoded once, to serve both the hash and the size.
    const Bytes canonical = transaction.canonical(true);
    return transaction_prechecks(transaction, consensus::tagged_hash(consensus::tags::TX, canonical), canonical.size());
}

TipSnapshot NodeState::tip_snapshot() const {
    TipSnapshot tip{chain_.tip_hash(), std::make_shared<const consensus::ConsensusState>(tip_state()), nullptr};
    std::lock_guard lock(next_winners_mutex_);
    // Winners drawn on another tip are left out. The pointer then stays null and the draw falls to
    // the check, not to this call.
    if (next_winners_cache_ && next_winners_cache_->first == tip.tip_hash) tip.next_winners = next_winners_cache_->second;
    return tip;
}

Status NodeState::precheck_ticket(const consensus::TicketTransaction& ticket) const {
    return ticket_prechecks(ticket, ticket.id(), ticket.canonical_size());
}

void NodeState::offer_verdict(TransactionVerdict verdict) {
    // A later verdict for the same id replaces the earlier one. Only the fee is moved out, so the
    // id and tip hash stay readable whatever the order of evaluation.
    verdicts_.insert_or_assign(verdict.id,
                               OfferedVerdict{VerdictKind::transaction, verdict.tip_hash, std::move(verdict.fee)});
}

void NodeState::offer_verdict(TicketVerdict verdict) {
    verdicts_.insert_or_assign(verdict.id,
                               OfferedVerdict{VerdictKind::ticket, verdict.tip_hash, std::move(verdict.fee)});
}

void NodeState::offer_verdict(CandidateVerdict verdict) {
    verdicts_.insert_or_assign(verdict.id,
                               OfferedVerdict{VerdictKind::candidate, verdict.tip_hash, std::move(verdict.fee)});
}

// An empty optional means there is no usable verdict and the caller must run the check itself; an
// optional holding an error means the check ran and refused the item.
std::optional<consensus::CResult<std::uint64_t>> NodeState::take_verdict(const Hash32& id, VerdictKind kind) {
    const auto found = verdicts_.find(id);
    if (found == verdicts_.end()) return std::nullopt;
    std::optional<consensus::CResult<std::uint64_t>> fee;
    if (found->second.kind == kind && found->second.tip_hash == chain_.tip_hash())
        fee.emplace(std::move(found->second.fee));
    // Erased even when the kind or tip did not match, so a stale verdict does not linger after it
    // is asked for.
    verdicts_.erase(found);
    return fee;
}

}  // namespace ozra::app::consensus_node
