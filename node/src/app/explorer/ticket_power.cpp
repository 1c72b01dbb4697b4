// The lottery weight of the tip's tracked tickets, apart from the difficulty
// text beside it in chain_figures.hpp: that one reads a header's target, a
// value from outside, this one only the node's own state.

#include <limits>

#include "app/explorer/chain_figures.hpp"
#include "consensus/lottery.hpp"

namespace ozra::app::explorer {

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
