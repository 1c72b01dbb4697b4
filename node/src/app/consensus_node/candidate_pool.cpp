/*
 * Holds at most one pending Ledger candidate per CandidateKey, keeping the one with the higher
 * fee. Each entry records its fee and the tip it was checked on, so the fee is reused until the
 * tip moves and worked out again after that. Admission takes a waiting verdict if there is one and
 * otherwise runs the full check, whose lottery winners are cached per tip. Each change admission
 * makes to the pool raises mempool_revision_.
 */
#include "app/consensus_node/node_state.hpp"
#include "consensus/lottery_selection.hpp"

namespace ozra::app::consensus_node {

using consensus::Sidecar;

consensus::CResult<SharedWinners> NodeState::next_winners() const {
    // Held during the draw too, so a second caller waits and finds the result instead of repeating
    // the work.
    std::lock_guard lock(next_winners_mutex_);
    const Hash32& tip_hash = chain_.tip_hash();
    if (next_winners_cache_ && next_winners_cache_->first == tip_hash) return next_winners_cache_->second;
    const consensus::ConsensusState& tip = tip_state();
    auto winners = consensus::inclusion_winners(tip, tip.height + 1);
    // A failure is not cached, so the next call tries the draw again.
    if (!winners) return Unexpected{std::move(winners).error()};
    SharedWinners shared = std::make_shared<const consensus::InclusionWinners>(std::move(*winners));
    // Replaces the entry of the former tip; anyone still holding those winners keeps them alive
    // through the shared pointer.
    next_winners_cache_.emplace(tip_hash, shared);
    return shared;
}

consensus::CResult<std::uint64_t> NodeState::pending_candidate_fee(const Sidecar& candidate) const {
    return consensus::pending_candidate_fee_with(tip_state(), candidate, [this] { return next_winners(); });
}

// The new fee is not written back to the entry, so after a tip change each call repeats the check.
consensus::CResult<std::uint64_t> NodeState::fee_on_tip(const PendingCandidate& pending) const {
    if (pending.checked_on == chain_.tip_hash()) return pending.fee;
    return pending_candidate_fee(pending.sidecar);
}

bool NodeState::holds_checked_candidate(const Sidecar& candidate) const {
    const auto pending = candidate_pool_.find(CandidateKey::of(candidate));
    // The whole candidate is compared because a different one can have the same key.
    return pending != candidate_pool_.end() && pending->second.checked_on == chain_.tip_hash() &&
           pending->second.sidecar == candidate;
}

Outcome<bool> NodeState::admit_candidate(Sidecar candidate) {
    // Checked on this tip already, its full check would find the same fee and
    // the pending one would stay.
    if (holds_checked_candidate(candidate)) return false;
    std::optional<consensus::CResult<std::uint64_t>> offered;
    // The digest covers all the candidate's bytes, so it is computed only when some verdict is
    // waiting.
    if (!verdicts_.empty()) offered = take_verdict(verdict_id(candidate), VerdictKind::candidate);
    auto fee = offered ? std::move(*offered) : pending_candidate_fee(candidate);
    if (!fee) return Unexpected{Error(fee.error()).context("validating pending signed Ledger candidate")};
    // Taken before the candidate is moved into the entry below.
    const CandidateKey key = CandidateKey::of(candidate);
    PendingCandidate entry{std::move(candidate), chain_.tip_hash(), *fee};
    const auto pending = candidate_pool_.find(key);
    if (pending != candidate_pool_.end()) {
        auto pending_fee = fee_on_tip(pending->second);
        if (!pending_fee) {
            return Unexpected{Error(pending_fee.error()).context("revalidating pending signed Ledger candidate")};
        }
        // At equal fees the lower header hash wins, so the choice does not depend on which came
        // first: 50 against 50 goes to the hash, 51 against 50 does not.
        const bool better = *fee > *pending_fee || (*fee == *pending_fee &&
                                                    entry.sidecar.header.hash() < pending->second.sidecar.header.hash());
        if (!better) return false;
        pending->second = std::move(entry);
        ++mempool_revision_;
        return true;
    }
    // Only a new key is held to the limit; a replacement leaves the size unchanged and works in a
    // full pool.
    if (candidate_pool_.size() >= limits_.max_candidates) return fail("signed Ledger candidate pool is full");
    candidate_pool_.emplace(key, std::move(entry));
    ++mempool_revision_;
    return true;
}

bool NodeState::has_pending_candidate(const Hash32& candidate_hash) const {
    // The pool is not keyed by header hash, so this scans the entries and hashes each header.
    for (const auto& [key, pending] : candidate_pool_) {
        if (pending.sidecar.header.hash() == candidate_hash) return true;
    }
    return false;
}

}  // namespace ozra::app::consensus_node
