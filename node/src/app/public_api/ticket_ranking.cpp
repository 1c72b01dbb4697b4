/*
 * Works out, for a given tip, how much of each tracked ticket's budget is left and what the ticket
 * weighs in the current slot, then sums both per mining key and in total. The two helpers spread
 * the same budget differently: over the whole lifecycle for what is left, over the duration alone
 * for the weight.
 */
#include "app/public_api/ticket_ranking.hpp"

#include <algorithm>
#include <map>

#include "base/checked_math.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::public_api {

Outcome<std::uint64_t> remaining_budget(const consensus::TrackedTicket& ticket, std::uint64_t height) {
    if (height < ticket.start_height) return fail("ticket included above the tip");
    // The start height itself counts as processed, so the value runs from 1 up to the lifecycle.
    const std::uint64_t processed = height - ticket.start_height + 1;
    const auto lifecycle = checked_add(ticket.duration, 9);
    if (!lifecycle) return fail("consensus arithmetic overflow or underflow");
    if (processed > *lifecycle) return fail("ticket processed count out of range");
    // The budget is paid in equal slices, and the remainder goes out one unit at a time in the
    // first steps. With budget 47 and duration 11 the lifecycle is 20, the slice 2 and the
    // remainder 7: after 5 steps 10 + 5 = 15 is paid and 32 remains, after 20 steps 40 + 7 = 47
    // and nothing remains.
    const std::uint64_t slice = ticket.budget / *lifecycle;
    const auto product = checked_mul(processed, slice);
    const auto paid = product ? checked_add(*product, std::min(ticket.budget % *lifecycle, processed)) : std::nullopt;
    const auto remaining = paid ? checked_sub(ticket.budget, *paid) : std::nullopt;
    if (!remaining) return fail("consensus arithmetic overflow or underflow");
    return *remaining;
}

// The flag is separate from the weight because an active ticket can weigh 0: budget 3 over
// duration 11 gives 0 from the fourth slot on.
std::uint64_t active_weight(const consensus::TrackedTicket& ticket, std::uint64_t height, bool& active) {
    active = false;
    const auto first = checked_add(ticket.start_height, TICKET_SLOT_OFFSET);
    // Active heights are first up to first + duration - 1. A duration of 0 returns here, before
    // the divisions below.
    if (!first || height < *first || height - *first >= ticket.duration) return 0;
    active = true;
    const std::uint64_t slot = height - *first;
    // Budget 47 over duration 11 weighs 5 in slots 0 to 2 and 4 in slots 3 to 10, together 47.
    return ticket.budget / ticket.duration + (slot < ticket.budget % ticket.duration ? 1 : 0);
}

Outcome<TicketTotals> rank_tickets(const consensus::ConsensusState& tip) {
    TicketTotals totals;
    std::map<Hash32, explorer::PublicTicketRank> by_key;
    for (const auto& [id, ticket] : tip.tracked_tickets) {
        const std::uint64_t remaining = OZRA_TRY(remaining_budget(ticket, tip.height));
        bool active = false;
        const std::uint64_t weight = active_weight(ticket, tip.height, active);
        explorer::PublicTicketRank& row = by_key[ticket.mining_public_key];
        ++row.tickets;
        row.locked = saturating_add(row.locked, remaining);
        totals.locked_budget = saturating_add(totals.locked_budget, remaining);
        if (active) {
            ++row.active_tickets;
            row.weight = saturating_add(row.weight, weight);
            ++totals.active_tickets;
            totals.active_ticket_weight = saturating_add(totals.active_ticket_weight, weight);
        }
    }
    totals.ranks.reserve(by_key.size());
    for (auto& [key, row] : by_key) {
        row.address = hex(consensus::key_address(key));
        totals.ranks.push_back(std::move(row));
    }
    std::stable_sort(totals.ranks.begin(), totals.ranks.end(), [](const explorer::PublicTicketRank& a, const explorer::PublicTicketRank& b) {
        if (a.weight != b.weight) return a.weight > b.weight;
        if (a.locked != b.locked) return a.locked > b.locked;
        return a.address < b.address;
    });
    // Cut only after the sort; the totals were summed over every ticket and still include the keys
    // dropped here.
    if (totals.ranks.size() > STATS_LIST_LENGTH) totals.ranks.resize(STATS_LIST_LENGTH);
    return totals;
}

}  // namespace ozra::app::public_api
