/*
 * Serialises the five payout amounts into 40 bytes and hashes them under a tag, so the commitment
 * depends on each amount and its position.
 */
#include "consensus/payout.hpp"

#include "consensus/hashing.hpp"

namespace ozra::consensus {

std::array<std::uint8_t, 40> PayoutBreakdown::canonical() const {
    std::array<std::uint8_t, 40> out;
    const std::uint64_t amounts[5] = {ledger_subsidy, winner_transaction_fees, miner_transaction_fees,
                                      ticket_inclusion_fees, ticket_expenditure};
    // Most significant byte first: an amount of 258 ends in the bytes 1, 2.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(amounts[i] >> (56 - 8 * b));
    return out;
}

Hash32 PayoutBreakdown::commitment() const { return tagged_hash(tags::PAYOUTS, canonical()); }

}  // namespace ozra::consensus
