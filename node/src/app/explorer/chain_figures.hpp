#pragma once
// Figures of the tip state that the status answer shows beside the raw
// values: the difficulty as text and the lottery weight of tracked tickets.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::app::explorer {

// 2^230 / (target + 1), each side rounded to a double before dividing, in
// fixed notation: two decimals below 100 ("1.33×"), none from 100 on ("128×").
std::string difficulty_label(const Hash32& target);

// The lottery weight that the state's tracked tickets carry at the next
// height, over the tickets of `mining_public_key` only when one is given.
std::uint64_t local_ledger_ticket_power(const consensus::ConsensusState& state,
                                        const std::optional<Hash32>& mining_public_key);

}  // namespace ozra::app::explorer
