#include "app/explorer/chain_figures.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/biguint.hpp"
#include "consensus/lottery.hpp"

namespace ozra::app::explorer {

namespace {

// The nearest double: glibc's strtod rounds decimal text correctly.
double nearest_double(const BigUint& value) { return std::strtod(value.to_decimal().c_str(), nullptr); }

}  // namespace

std::string difficulty_label(const Hash32& target) {
    // POW_LIMIT is 2^230 - 1: the numerator is the count of hashes at or below it.
    const double numerator = nearest_double(BigUint::from_hash(consensus::POW_LIMIT) + BigUint(1));
    const double denominator = nearest_double(BigUint::from_hash(target) + BigUint(1));
    const double ratio = numerator / denominator;
    // 2^230 has 70 digits; fixed notation never needs more than that.
    char text[96];
    std::snprintf(text, sizeof text, ratio >= 100.0 ? "%.0f" : "%.2f", ratio);
    return std::string(text) + "\xC3\x97";
}

std::uint64_t local_ledger_ticket_power(const consensus::ConsensusState& state,
                                        const std::optional<Hash32>& mining_public_key) {
    const std::uint64_t next = state.height == std::numeric_limits<std::uint64_t>::max() ? state.height
                                                                                         : state.height + 1;
    std::uint64_t power = 0;
    for (const auto& [id, ticket] : state.tracked_tickets) {
        if (mining_public_key && ticket.mining_public_key != *mining_public_key) continue;
        if (const auto slot = consensus::lottery_slot(ticket, next)) power += slot->weight;
    }
    return power;
}

}  // namespace ozra::app::explorer
