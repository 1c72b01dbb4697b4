/*
 * Decides whether a sidecar may be attached to a block, given the lottery winners for that height.
 * Block validation works out the winners from the state and ends with the winner used, or with
 * none if the block has no sidecar. Pending candidates are judged in separate steps instead: one
 * for the signature, which needs only the tracked ticket, and one for commitments, winner and
 * transactions, which takes winners computed beforehand.
 */
#include "consensus/lottery_selection.hpp"

#include "consensus/header_checks.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/signing.hpp"

namespace ozra::consensus {

namespace {

CStatus check_candidate_fields(const ConsensusState& state, const CandidateHeader& candidate) {
    if (candidate.version != CANDIDATE_VERSION || candidate.parent_anchor != state.ledger_anchor) {
        return invalid("invalid candidate header");
    }
    return {};
}

// The result points into `winners`, so it lives only as long as that storage; null means that no
// winner matches.
const Winner* find_referenced(const CandidateHeader& candidate, std::span<const Winner> winners) {
    for (const Winner& winner : winners) {
        if (candidate_references(candidate, winner)) return &winner;
    }
    return nullptr;
}

// The key is passed in from the winner or the tracked ticket, so the candidate has no say in which
// key must have signed it.
CStatus verify_candidate_signature(const CandidateHeader& candidate, const Hash32& mining_public_key) {
    const Hash32 digest = candidate.signing_digest();
    return verify_signature(mining_public_key, digest, candidate.signature);
}

}  // namespace

CResult<std::optional<Winner>> validate_sidecar_selection(const ConsensusState& state, const HeartbeatBlock& block) {
    const InclusionWinners eligible = OZRA_TRY(inclusion_winners(state, block.header.height));
    if (!block.sidecar) {
        if (eligible.deadline_winner) return invalid("deadline winner requires a sidecar");
        // An empty optional inside a successful result: the block is fine without a sidecar, which
        // differs from an error.
        return std::optional<Winner>{};
    }
    const Sidecar& sidecar = *block.sidecar;
    const CandidateHeader& candidate = sidecar.header;
    OZRA_TRY(check_candidate_fields(state, candidate));
    const Winner* found = find_referenced(candidate, eligible.winners);
    if (!found) return invalid("candidate does not reference an eligible winner");

    if (eligible.deadline_winner) {
        // Being eligible is not enough at the deadline. All fields of the winner are compared, and
        // any other winner is refused.
        if (*found != *eligible.deadline_winner) return invalid("candidate does not use mandatory deadline winner");
        if (!sidecar.transactions.empty() || !candidate.signature.empty()) {
            return invalid("deadline fallback must be empty and unsigned");
        }
    } else {
        // Before the deadline an empty sidecar is refused; the block would have to come without
        // one.
        if (sidecar.transactions.empty()) return invalid("pre-deadline candidate must contain transactions");
        OZRA_TRY(verify_candidate_signature(candidate, found->mining_public_key));
    }
    // Returned as a copy, because `found` points into the local `eligible`.
    return std::optional<Winner>{*found};
}

CResult<Winner> eligible_sidecar_winner(const ConsensusState& state, const CandidateHeader& candidate,
                                        std::span<const Winner> winners) {
    OZRA_TRY(check_candidate_fields(state, candidate));
    const Winner* found = find_referenced(candidate, winners);
    if (!found) return invalid("candidate does not reference an eligible winner");
    return *found;
}

CStatus check_pending_candidate_signature(const ConsensusState& state, const Sidecar& sidecar) {
    if (sidecar.transactions.empty()) return invalid("signed Ledger candidate must contain transactions");
    const CandidateHeader& candidate = sidecar.header;
    OZRA_TRY(check_candidate_fields(state, candidate));
    // The lottery is not run here. The ticket id only leads to the key, so a pass says nothing
    // about whether the ticket won.
    const TrackedTicket* ticket = state.tracked_tickets.find(candidate.ticket_id);
    if (!ticket) return invalid("candidate does not reference an eligible winner");
    return verify_candidate_signature(candidate, ticket->mining_public_key);
}

CResult<std::uint64_t> pending_candidate_winners_fee(const ConsensusState& state, const Sidecar& sidecar,
                                                     const InclusionWinners& next) {
    // `next` must belong to the child height of `state`, since a deadline winner there rules out
    // every pending candidate, however good its transactions are.
    if (next.deadline_winner) return invalid("deadline accepts only the canonical empty fallback");
    OZRA_TRY(check_sidecar_commitments(sidecar));
    // Only success matters, so the winner is dropped. It also proves that the lottery_height used
    // below is that of a real winner and not a number the candidate chose freely.
    OZRA_TRY(eligible_sidecar_winner(state, sidecar.header, next.winners));
    return check_pending_ledger_batch(state, sidecar.transactions, sidecar.header.lottery_height);
}

CStatus check_pending_candidate_winners(const ConsensusState& state, const Sidecar& sidecar,
                                        const InclusionWinners& next) {
    OZRA_TRY(pending_candidate_winners_fee(state, sidecar, next));
    return {};
}

}  // namespace ozra::consensus
