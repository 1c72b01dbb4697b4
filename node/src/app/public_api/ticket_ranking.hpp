#pragma once
// Who holds how much ticket weight at the tip, for the public statistics:
// every tracked ticket's remaining budget and, when active at the tip height,
// its slot weight, summed per mining key and in total.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/explorer/view_records.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::public_api {

inline constexpr std::size_t STATS_LIST_LENGTH = 25;
// A ticket's first active height is its start height plus this.
inline constexpr std::uint64_t TICKET_SLOT_OFFSET = 6;

struct TicketTotals {
    std::uint64_t active_tickets = 0;
    std::uint64_t active_ticket_weight = 0;
    std::uint64_t locked_budget = 0;
    // Weight descending, then locked descending, then address ascending; the first 25.
    std::vector<explorer::PublicTicketRank> ranks;
};

// What is left of a ticket's budget at height `height`: "ticket included above
// the tip", "ticket processed count out of range" or the arithmetic error for
// a state that breaks the ticket invariants.
Outcome<std::uint64_t> remaining_budget(const consensus::TrackedTicket& ticket, std::uint64_t height);
// The ticket's slot weight at `height`, 0 when it is not active there.
std::uint64_t active_weight(const consensus::TrackedTicket& ticket, std::uint64_t height, bool& active);

Outcome<TicketTotals> rank_tickets(const consensus::ConsensusState& tip);

}  // namespace ozra::app::public_api
