#pragma once
// Which sidecar a block may carry, and whether a signed candidate waiting in
// the node's pool could still become the next block's sidecar.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "consensus/error.hpp"
#include "consensus/lottery.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

// The winner whose sidecar the block carries (none when it carries none).
CResult<std::optional<Winner>> validate_sidecar_selection(const ConsensusState& state, const HeartbeatBlock& block);

// The winner among `winners` that the candidate refers to.
CResult<Winner> eligible_sidecar_winner(const ConsensusState& state, const CandidateHeader& candidate,
                                        std::span<const Winner> winners);

// The checks of a pending candidate that need no lottery: transaction count,
// header fields, the ticket and its signature.
CStatus check_pending_candidate_signature(const ConsensusState& state, const Sidecar& sidecar);

// The checks of a pending candidate against the winners of the child height.
CStatus check_pending_candidate_winners(const ConsensusState& state, const Sidecar& sidecar,
                                        const InclusionWinners& next);
// The same checks; the result is the fee of the candidate's Ledger batch.
CResult<std::uint64_t> pending_candidate_winners_fee(const ConsensusState& state, const Sidecar& sidecar,
                                                     const InclusionWinners& next);

// `provider()` yields the InclusionWinners of the state's child, or anything
// dereferencing to them (the node hands out a shared value); it is asked only
// once the cheap checks have passed.
// The result is the fee of the candidate's Ledger batch.
template <class Provider>
CResult<std::uint64_t> pending_candidate_fee_with(const ConsensusState& state, const Sidecar& sidecar,
                                                  Provider&& provider) {
    OZRA_TRY(check_pending_candidate_signature(state, sidecar));
    auto next = OZRA_TRY(provider());
    if constexpr (std::same_as<std::remove_cvref_t<decltype(next)>, InclusionWinners>) {
        return pending_candidate_winners_fee(state, sidecar, next);
    } else {
        return pending_candidate_winners_fee(state, sidecar, *next);
    }
}

template <class Provider>
CStatus validate_pending_candidate_with(const ConsensusState& state, const Sidecar& sidecar, Provider&& provider) {
    OZRA_TRY(pending_candidate_fee_with(state, sidecar, std::forward<Provider>(provider)));
    return {};
}

}  // namespace ozra::consensus
