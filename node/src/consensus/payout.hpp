#pragma once
// The five amounts a Heartbeat block pays out, in base units. The first two
// go to the Ledger winner; the last three form the Heartbeat payout.

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

namespace ozra::consensus {

struct PayoutBreakdown {
    std::uint64_t ledger_subsidy = 0;
    std::uint64_t winner_transaction_fees = 0;
    std::uint64_t miner_transaction_fees = 0;
    std::uint64_t ticket_inclusion_fees = 0;
    std::uint64_t ticket_expenditure = 0;

    // The five amounts as big-endian u64, in declaration order.
    std::array<std::uint8_t, 40> canonical() const;
    // A header's payout_commitment.
    Hash32 commitment() const;

    friend bool operator==(const PayoutBreakdown&, const PayoutBreakdown&) = default;
};

}  // namespace ozra::consensus
