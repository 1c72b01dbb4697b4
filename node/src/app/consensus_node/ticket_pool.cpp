/*
 * Admits mining tickets to the pending pool and picks the set of them that goes into a block
 * template. Admission runs from cheap checks to full validation to a place in the pool, and stops
 * at the first refusal. Selection starts from the same pool, validates each ticket alone, fills
 * the template greedily by fee and then validates the whole set, with a slower one-by-one
 * selection when that fails. Both judge tickets against the current tip state.
 */
#include <algorithm>
#include <span>

#include "app/consensus_node/node_state.hpp"
#include "base/checked_math.hpp"
#include "base/line_writer.hpp"
#include "consensus/tickets.hpp"

namespace ozra::app::consensus_node {

using consensus::OutPoint;
using consensus::TicketTransaction;

namespace {

consensus::CResult<std::uint64_t> validate_alone(const consensus::ConsensusState& state,
                                                 const TicketTransaction& ticket) {
    return consensus::validate_pending_tickets(state, std::span<const TicketTransaction>(&ticket, 1));
}

}  // namespace

// These checks need no signature or state validation, so duplicates, oversized tickets and input
// conflicts are turned away before the costly step.
Status NodeState::ticket_prechecks(const TicketTransaction& ticket, const Hash32& id, std::uint64_t size) const {
    if (tickets_.contains(id)) return fail("mining ticket is already pending");
    if (size > MAX_TICKET_BYTES) return fail("mining ticket is larger than a Heartbeat block");
    return ensure_inputs_available(reserved_inputs_, spent_outpoints(ticket));
}

Outcome<std::uint64_t> NodeState::admit_ticket(TicketTransaction ticket) {
    // The id and size are taken before the ticket is moved into the pool.
    const Hash32 id = ticket.id();
    const std::uint64_t size = ticket.canonical_size();
    OZRA_TRY(ticket_prechecks(ticket, id, size));
    // A verdict already on offer for this id takes the place of validating here; its error, if it
    // holds one, refuses the ticket just the same.
    auto offered = take_verdict(id, VerdictKind::ticket);
    auto checked = offered ? std::move(*offered) : validate_alone(tip_state(), ticket);
    if (!checked) return Unexpected{Error(checked.error()).context("validating pending mining ticket")};
    const EntryFee entry{*checked, size};
    // Room is settled before anything changes: with no room the pool stays as it was, otherwise
    // enter_pool receives the entries to evict together with the new one.
    const auto evicted = tickets_.room_for(entry);
    if (!evicted) return fail("ticket mempool is full of tickets paying at least as much per byte");
    enter_pool(tickets_, id, std::move(ticket), entry, *evicted);
    return entry.fee;
}

std::vector<TicketTransaction> NodeState::select_tickets(const std::set<OutPoint>& spent) const {
    const consensus::ConsensusState& tip = tip_state();
    struct Candidate {
        std::uint64_t fee;
        Hash32 id;
        // Points into the pool's own items, so the pool must not change while a selection is being
        // made.
        const TicketTransaction* ticket;
    };
    std::vector<Candidate> candidates;
    for (const auto& [id, ticket] : tickets_.items()) {
        const bool conflicts = std::any_of(ticket.inputs.begin(), ticket.inputs.end(),
                                           [&](const auto& input) { return spent.contains(input.previous_output); });
        if (conflicts) continue;
        if (auto fee = validate_alone(tip, ticket)) candidates.push_back({*fee, id, &ticket});
    }
    // Highest total fee first, not fee per byte; equal fees go by ascending id, so the order does
    // not depend on how the pool is walked.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.fee != b.fee ? a.fee > b.fee : a.id < b.id;
    });
    // With no capacity known, none is assumed and the selection stays empty.
    const std::uint64_t capacity = consensus::tracked_ticket_capacity(tip).value_or(0);
    // Selections hold candidates; the tickets are copied out in id order.
    const auto tickets_of = [](std::vector<const Candidate*> chosen) {
        // Sorts its own copy of the pointers, which leaves the caller's fee order alone.
        std::sort(chosen.begin(), chosen.end(), [](const Candidate* a, const Candidate* b) { return a->id < b->id; });
        std::vector<TicketTransaction> out;
        out.reserve(chosen.size());
        for (const Candidate* c : chosen) out.push_back(*c->ticket);
        return out;
    };

    std::vector<const Candidate*> chosen;
    std::set<OutPoint> used;
    // The count starts at 4 and each ticket adds 4 beyond its own size: two tickets of 300 bytes
    // come to 4 + 304 + 304 = 612.
    std::uint64_t bytes = 4;
    std::uint64_t fees = 0;
    for (const Candidate& candidate : candidates) {
        if (chosen.size() >= capacity) break;
        const std::uint64_t size = candidate.ticket->canonical_size();
        // A ticket that would overflow the fee sum or the byte budget is passed over rather than
        // ending the loop, since a later, smaller one may still fit.
        if (!checked_add(fees, candidate.fee)) continue;
        if (bytes + 4 + size > TEMPLATE_TICKET_BUDGET) continue;
        const bool reused = std::any_of(candidate.ticket->inputs.begin(), candidate.ticket->inputs.end(),
                                        [&](const auto& input) { return used.contains(input.previous_output); });
        if (reused) continue;
        for (const auto& input : candidate.ticket->inputs) used.insert(input.previous_output);
        chosen.push_back(&candidate);
        bytes += 4 + size;
        fees += candidate.fee;
    }
    std::vector<TicketTransaction> selection = tickets_of(chosen);
    // Tickets that pass alone may still fail together, so the set is validated in the id order in
    // which it is returned.
    if (consensus::validate_pending_tickets(tip, selection)) return selection;

    print_error_line("warning: a template of independent mempool objects failed validation; selecting one by one");
    chosen.clear();
    selection.clear();
    bytes = 4;
    // The loop below tests capacity only after adding a ticket, so zero has to be handled first.
    if (capacity == 0) return selection;
    for (const Candidate& candidate : candidates) {
        const std::uint64_t size = candidate.ticket->canonical_size();
        if (bytes + 4 + size > TEMPLATE_TICKET_BUDGET) continue;
        std::vector<const Candidate*> trial_chosen = chosen;
        trial_chosen.push_back(&candidate);
        std::vector<TicketTransaction> trial = tickets_of(trial_chosen);
        // A trial replaces the selection only if it validates as a whole, so what is returned has
        // passed at each step; a failing ticket is left out and the next one tried.
        if (consensus::validate_pending_tickets(tip, trial)) {
            chosen = std::move(trial_chosen);
            selection = std::move(trial);
            bytes += 4 + size;
        }
        if (chosen.size() >= capacity) break;
    }
    return selection;
}

}  // namespace ozra::app::consensus_node
