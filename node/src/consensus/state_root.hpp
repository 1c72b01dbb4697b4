#pragma once
// State roots of many states that each add a few unspent outputs of their own
// to one shared base state, as the templates of one parent for different
// reward splits do. The encoding of the base up to a state's first own output
// is the same for every state with as many outputs, so it is hashed in one
// walk that keeps the SHA-256 state at each such point; each root then hashes
// only the rest from there. ConsensusState::state_root itself is in
// state_root.cpp too.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "consensus/types.hpp"

namespace ozra::consensus {

// Outputs a state adds to the base, in ascending outpoint order, none of them
// held by the base.
using AddedOutputs = std::vector<std::pair<OutPoint, Output>>;

// For each entry of `added`, the state root of `base` with those outputs
// inserted, every other field unchanged. The roots are computed on up to
// `workers` threads, the calling one included.
std::vector<Hash32> state_roots_with_outputs(const ConsensusState& base, std::span<const AddedOutputs> added,
                                             std::size_t workers);

}  // namespace ozra::consensus
