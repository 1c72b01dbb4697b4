#pragma once
// Difficulty: every child's target follows from its parent's target and the
// time the parent took (relative ASERT, 60-second spacing, one-hour half-life).

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

inline constexpr std::int64_t TARGET_SPACING_SECONDS = 60;
inline constexpr std::int64_t HALF_LIFE_SECONDS = 3600;

// The target of the child of a block with `parent_target` and
// `parent_timestamp`; without a grandparent the parent's target unchanged.
CResult<Hash32> next_target(const Hash32& parent_target, std::optional<std::uint64_t> grandparent_timestamp,
                            std::uint64_t parent_timestamp);

// The target of the child at `height` of the block whose post-state `state` is.
CResult<Hash32> expected_target(const ConsensusState& state, std::uint64_t height);

}  // namespace ozra::consensus
