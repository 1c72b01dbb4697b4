/*
 * Picks a block time strictly above the parent's median: with median 1,000, a clock of 990 gives
 * 1,001 and a clock of 1,200 stays.
 */
#include "app/mining_policy/heartbeat_timestamp.hpp"

#include <algorithm>

namespace ozra::app::mining_policy {

Outcome<std::uint64_t> heartbeat_timestamp(const consensus::ConsensusState& parent,
                                           std::optional<std::uint64_t> clock_seconds) {
    const auto median = parent.median_time_past();
    if (!median) return Unexpected{Error(median.error()).context("reading median time past")};
    // Keeps both additions below from wrapping to 0.
    if (*median == UINT64_MAX) return fail("Heartbeat timestamp overflow");
    if (!clock_seconds) return *median + 1;
    return std::max(*clock_seconds, *median + 1);
}

}  // namespace ozra::app::mining_policy
