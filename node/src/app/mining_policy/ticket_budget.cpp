/*
 * Prices automatic tickets from the tip state and measures the lottery weight held by others. The
 * budget is a share that depends on how many distinct keys compete in the ticket's window, raised
 * to the larger of the reward-based minimum and the floor. Both pricing functions start from the
 * same minimum, so a budget never falls below what automatic_ticket_minimum gives for the same
 * state and duration.
 */
#include "app/mining_policy/ticket_budget.hpp"

#include <algorithm>
#include <set>

#include "consensus/checked.hpp"
#include "consensus/transition_payouts.hpp"

namespace ozra::app::mining_policy {

using consensus::arithmetic_error;
using consensus::CResult;
using consensus::invalid;
using consensus::MAX_MONEY;

namespace {

const char* const SUPPLY_ABOVE_CAP = "minted supply exceeds MAX_MONEY";

// ceil(reward × (duration + 9) / 40,960) in u64; both factors are small
// enough (reward ≤ MAX_MONEY, duration ≤ 1,440) that the product fits.
std::uint64_t minimum_for(std::uint64_t reward, std::uint64_t duration) {
    // Adding the divisor less one rounds up: a reward of 1,000,000,000 over 10 Heartbeats gives
    // 19,000,000,000 / 40,960, so 463,868 and not 463,867.
    return (reward * (duration + consensus::TICKET_RELEASE_EXTRA_BLOCKS) + (MINIMUM_BUDGET_DIVISOR - 1)) /
           MINIMUM_BUDGET_DIVISOR;
}

}  // namespace

namespace {

// The minimum before the floor, after the checks that come first.
CResult<std::uint64_t> reward_minimum(const consensus::ConsensusState& state, std::uint64_t duration) {
    if (state.minted > MAX_MONEY) return invalid(SUPPLY_ABOVE_CAP);
    const std::uint64_t reward = consensus::ledger_subsidy(state.minted, state.ledger_blocks);
    // Must precede minimum_for, whose product fits only within this range.
    if (duration == 0 || duration > MAX_TICKET_DURATION) return invalid("ticket duration out of range");
    if (state.ledger_blocks == UINT64_MAX) return arithmetic_error();
    // Both sums fit: minted ≤ MAX_MONEY and reward ≤ MAX_MONEY − minted.
    const std::uint64_t minted_after = state.minted + reward;
    if (minted_after > MAX_MONEY) return invalid(SUPPLY_ABOVE_CAP);
    const std::uint64_t reward_after = consensus::ledger_subsidy(minted_after, state.ledger_blocks + 1);
    // Taking the larger keeps the minimum valid for either of the next two Ledger rewards.
    return std::max(minimum_for(reward_after, duration), minimum_for(reward, duration));
}

}  // namespace

CResult<std::uint64_t> automatic_ticket_minimum(const consensus::ConsensusState& state, std::uint64_t duration) {
    const auto minimum = reward_minimum(state, duration);
    if (!minimum) return minimum;
    return std::max(*minimum, TICKET_BUDGET_FLOOR);
}

CResult<std::uint64_t> automatic_ticket_budget(const consensus::ConsensusState& state,
                                               std::span<const Hash32> pending_mining_keys,
                                               const std::optional<Hash32>& excluded_key,
                                               std::uint64_t duration) {
    const auto minimum_or_error = reward_minimum(state, duration);
    if (!minimum_or_error) return minimum_or_error;
    const std::uint64_t minimum = *minimum_or_error;
    const std::uint64_t reward = consensus::ledger_subsidy(state.minted, state.ledger_blocks);

    // At height 100 with duration 10 the window is 107 up to but not including 117. A ticket that
    // ends at 107 or becomes active at 117 only touches it and does not compete.
    const auto window_start = consensus::checked_add(state.height, PRICED_WINDOW_OFFSET);
    if (!window_start) return arithmetic_error();
    const auto window_end = consensus::checked_add(*window_start, duration);
    if (!window_end) return arithmetic_error();

    std::set<Hash32> competing;
    for (const auto& [id, ticket] : state.tracked_tickets) {
        const auto active = consensus::checked_add(ticket.start_height, ACTIVE_OFFSET);
        if (!active) return arithmetic_error();
        const auto ended = consensus::checked_add(*active, ticket.duration);
        if (!ended) return arithmetic_error();
        if (*ended > *window_start && *active < *window_end) competing.insert(ticket.mining_public_key);
    }
    // Pending keys count whatever their window. The set counts a key with several tickets once,
    // and erasing last removes the excluded key from both sources.
    competing.insert(pending_mining_keys.begin(), pending_mining_keys.end());
    if (excluded_key) competing.erase(*excluded_key);

    // The share is duration × reward × n / (10 × (n + 1)²), in 128 bits because the product can
    // outgrow 64. Duration 10, reward 1,000,000,000 and one competitor give 250,000,000; with none
    // the share is 0 and the minimum or floor applies.
    const unsigned __int128 n = competing.size();
    const unsigned __int128 numerator = static_cast<unsigned __int128>(duration) * reward * n;
    const unsigned __int128 divisor = 10 * (n + 1) * (n + 1);
    const unsigned __int128 share = numerator / divisor;
    if (share > UINT64_MAX) return arithmetic_error();
    return std::max({static_cast<std::uint64_t>(share), minimum, TICKET_BUDGET_FLOOR});
}

CResult<std::uint64_t> other_active_ticket_weight(const consensus::ConsensusState& state,
                                                  const std::optional<Hash32>& excluded_key) {
    std::uint64_t total = 0;
    for (const auto& [id, ticket] : state.tracked_tickets) {
        if (excluded_key && *excluded_key == ticket.mining_public_key) continue;
        const auto active = ozra::checked_add(ticket.start_height, ACTIVE_OFFSET);
        // A ticket whose active height overflows is skipped here, whereas the budget above returns
        // an error.
        if (!active || state.height < *active) continue;
        const std::uint64_t slot = state.height - *active;
        // Also drops a duration of 0, which would otherwise divide by zero below.
        if (slot >= ticket.duration) continue;
        // The remainder goes one unit each to the first slots: budget 23 over 10 gives 3 in slots
        // 0 to 2 and 2 in the other seven.
        const std::uint64_t weight = ticket.budget / ticket.duration + (slot < ticket.budget % ticket.duration ? 1 : 0);
        const auto sum = consensus::checked_add(total, weight);
        if (!sum) return arithmetic_error();
        total = *sum;
    }
    return total;
}

}  // namespace ozra::app::mining_policy
