#pragma once
// How much a wallet puts into a mining ticket when no person picks the amount,
// and how much lottery weight the other mining keys hold at the tip. Callers
// read the tip state and the pending tickets under one hold of the node mutex.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::mining_policy {

inline constexpr std::uint64_t MAX_TICKET_DURATION = 1'440;
inline constexpr std::uint64_t TICKET_BUDGET_FLOOR = 1'000'000;
inline constexpr std::uint64_t MINIMUM_BUDGET_DIVISOR = 40'960;
// The priced ticket's window opens this many Heartbeats above the tip.
inline constexpr std::uint64_t PRICED_WINDOW_OFFSET = 7;
// A ticket's first active Heartbeat lies this far above its start height.
inline constexpr std::uint64_t ACTIVE_OFFSET = 6;

// The budget of an automatic ticket lasting `duration` Heartbeats: the share
// that maximises the expected reward against the competing keys, never below
// the consensus minimum nor the floor. The excluded key (the wallet's own) is
// left out of the competition.
consensus::CResult<std::uint64_t> automatic_ticket_budget(const consensus::ConsensusState& state,
                                                          std::span<const Hash32> pending_mining_keys,
                                                          const std::optional<Hash32>& excluded_key,
                                                          std::uint64_t duration);

// The consensus minimum of a ticket lasting `duration` Heartbeats against
// the next two Ledger rewards, never below the floor; the budget's first
// checks, in its order.
consensus::CResult<std::uint64_t> automatic_ticket_minimum(const consensus::ConsensusState& state,
                                                           std::uint64_t duration);

// The summed slot weight, at the tip height, of the tracked tickets of every
// mining key but the excluded one.
consensus::CResult<std::uint64_t> other_active_ticket_weight(const consensus::ConsensusState& state,
                                                             const std::optional<Hash32>& excluded_key);

}  // namespace ozra::app::mining_policy
