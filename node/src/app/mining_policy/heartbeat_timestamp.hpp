#pragma once
// The timestamp a Heartbeat block on a given parent carries, shared by the
// node's own miner, the operator's mine-now and the Stratum pool's jobs.

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::mining_policy {

// The clock (seconds since the epoch, nothing when it reads before the
// epoch), but at least the median time past of `parent` plus one.
Outcome<std::uint64_t> heartbeat_timestamp(const consensus::ConsensusState& parent,
                                           std::optional<std::uint64_t> clock_seconds);

}  // namespace ozra::app::mining_policy
