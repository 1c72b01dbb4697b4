#include "app/consensus_node/node_state.hpp"
#include "consensus/lottery_selection.hpp"

namespace ozra::app::consensus_node {

using consensus::Sidecar;

consensus::CResult<SharedWinners> NodeState::next_winners() const {
    std::lock_guard lock(next_winners_mutex_);
    const Hash32& tip_hash = chain_.tip_hash();
    if (next_winners_cache_ && next_winners_cache_->first == tip_hash) return next_winners_cache_->second;
    const consensus::ConsensusState& tip = tip_state();
    auto winners = consensus::inclusion_winners(tip, tip.height + 1);
    if (!winners) return Unexpected{std::move(winners).error()};
    SharedWinners shared = std::make_shared<const consensus::InclusionWinners>(std::move(*winners));
    next_winners_cache_.emplace(tip_hash, shared);
    return shared;
}

consensus::CResult<std::uint64_t> NodeState::pending_candidate_fee(const Sidecar& candidate) const {
    return consensus::pending_candidate_fee_with(tip_state(), candidate, [this] { return next_winners(); });
}

Outcome<bool> NodeState::admit_candidate(Sidecar candidate) {
    auto fee = pending_candidate_fee(candidate);
    if (!fee) return Unexpected{Error(fee.error()).context("validating pending signed Ledger candidate")};
    const CandidateKey key = CandidateKey::of(candidate);
    const auto pending = candidate_pool_.find(key);
    if (pending != candidate_pool_.end()) {
        auto pending_fee = pending_candidate_fee(pending->second);
        if (!pending_fee) {
            return Unexpected{Error(pending_fee.error()).context("revalidating pending signed Ledger candidate")};
        }
        const bool better = *fee > *pending_fee ||
                            (*fee == *pending_fee && candidate.header.hash() < pending->second.header.hash());
        if (!better) return false;
        pending->second = std::move(candidate);
        ++mempool_revision_;
        return true;
    }
    if (candidate_pool_.size() >= limits_.max_candidates) return fail("signed Ledger candidate pool is full");
    candidate_pool_.emplace(key, std::move(candidate));
    ++mempool_revision_;
    return true;
}

bool NodeState::has_pending_candidate(const Hash32& candidate_hash) const {
    for (const auto& [key, candidate] : candidate_pool_) {
        if (candidate.header.hash() == candidate_hash) return true;
    }
    return false;
}

}  // namespace ozra::app::consensus_node
