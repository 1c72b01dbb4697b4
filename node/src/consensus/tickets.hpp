#pragma once
// Validation of mining tickets, alone or as the ticket list of a block, their
// inclusion fee and the room left under the cap on tracked tickets. Paying out
// budgets and retiring finished tickets is the state transition's work.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

inline constexpr std::uint64_t MIN_TICKET_BUDGET = 1'000'000;
// The minimum budget is the next Ledger subsidy spread over this many parts
// per Heartbeat of the ticket's life (duration + 9).
inline constexpr std::uint64_t TICKET_BUDGET_DIVISOR = 40'960;

struct TicketBatch {
    // The change of each ticket that has one, under {ticket id, 0}, in batch order.
    std::vector<std::pair<OutPoint, Output>> change_outputs;
    // One new tracked ticket per ticket, in batch order.
    std::vector<TrackedTicket> tracked;
    std::set<OutPoint> spent;
    std::uint64_t fees = 0;

    friend bool operator==(const TicketBatch&, const TicketBatch&) = default;
};

// max(1,000,000, ceil(subsidy * (duration + 9) / 40,960)); the arithmetic
// error when the product leaves no room for the rounding in 64 bits.
CResult<std::uint64_t> minimum_ticket_budget(std::uint64_t next_subsidy, std::uint64_t duration);

// The tickets of a block at `height` (its start height for new tickets),
// checked against the state's unspent outputs, minted supply and Ledger
// block count. Inputs come from the state only: a ticket cannot spend the
// change of another ticket of the batch.
CResult<TicketBatch> check_ticket_batch(const ConsensusState& state, std::uint64_t height,
                                        std::span<const TicketTransaction> tickets);

// The tickets as one batch for the child of `state`, whose change outputs and
// ids must also be new to the state. The result is their total fee.
CResult<std::uint64_t> validate_pending_tickets(const ConsensusState& state,
                                                std::span<const TicketTransaction> tickets);

// Spent values minus change minus budget; absent when an input is unknown, the
// sum overflows or the inputs do not cover change and budget.
std::optional<std::uint64_t> ticket_fee(const UtxoMap& utxos, const TicketTransaction& ticket);

// How many tickets the child block may still add under the cap; absent for a
// state at the largest height or with a ticket starting after the child.
std::optional<std::uint64_t> tracked_ticket_capacity(const ConsensusState& state);

}  // namespace ozra::consensus
