#pragma once
// Checks of a Heartbeat block before its state transition: the encoding rule
// of the Stratum-era header fields, the header against its parent state, and
// the commitments of the block body and of a Ledger sidecar. Each returns the
// first failed rule. ConsensusState::median_time_past is defined here too.

#include <cstdint>

#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

inline constexpr std::uint64_t MAX_FUTURE_SECONDS = 600;

// Below the Stratum activation height the Stratum fields must be empty; from
// it the header must fit the 80-byte form and the reward split must be valid.
CStatus check_header_encoding(const HeartbeatHeader& header);

// Protocol, network, parentage, time bounds and target of the block's header
// against its parent's state, then the body commitments. `now` is Unix
// seconds; the largest u64 switches the future bound off.
CStatus validate_header_shell(const ConsensusState& state, const HeartbeatBlock& block, std::uint64_t now);

// Parentage and target of a compact block's header against its parent's state.
CStatus check_child_header(const ConsensusState& state, const HeartbeatHeader& header);

// Block size, ticket order, ticket Merkle root and candidate commitment, then
// the sidecar's commitments when the block carries one.
CStatus check_body_commitments(const HeartbeatBlock& block);

// Sidecar size, transaction order and the candidate header's transaction root.
CStatus check_sidecar_commitments(const Sidecar& sidecar);

}  // namespace ozra::consensus
