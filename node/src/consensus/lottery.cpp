/*
 * Decides which tracked tickets win the draw of a Heartbeat and which of those winners count for
 * the next block. A ticket's height range gives it a slot and a weight, the draw is a hash over
 * Heartbeat and ticket data, and the ticket wins if the draw is low enough for its share of the
 * total weight. inclusion_winners repeats this for the recent Heartbeats in the window, picks the
 * deadline winner and sorts the rest. Everything is integer arithmetic on the given state, so
 * equal inputs give equal winners.
 */
#include "consensus/lottery.hpp"

#include <algorithm>

#include "base/checked_math.hpp"
#include "consensus/checked.hpp"
#include "consensus/hashing.hpp"

namespace ozra::consensus {

namespace {

constexpr std::string_view LOTTERY_TAG = "OZRA-LEDGER-LOT-v1";
// The winning chances of all active tickets add up to about one in ten per Heartbeat. A ticket
// with a quarter of the total weight wins about one draw in forty.
constexpr std::uint64_t DRAWS_PER_WINNER = 10;

struct ActiveTicket {
    const TrackedTicket* ticket;
    LotterySlot slot;
};

}  // namespace

std::optional<LotterySlot> lottery_slot(const TrackedTicket& ticket, std::uint64_t height) {
    const auto first = ozra::checked_add(ticket.start_height, LOTTERY_START_DELAY);
    // A start height so large that the sum overflows counts as never active. With start_height 100
    // and duration 3, the ticket is active at heights 106, 107 and 108.
    if (!first || height < *first) return std::nullopt;
    const std::uint64_t slot = height - *first;
    // duration 0 is never active, so the divisions below are safe.
    if (slot >= ticket.duration) return std::nullopt;
    // Spreads the budget over the slots without losing the remainder: budget 10 over duration 3
    // gives weights 4, 3 and 3. A budget below the duration leaves the later slots with weight 0.
    const std::uint64_t weight = ticket.budget / ticket.duration + (slot < ticket.budget % ticket.duration ? 1 : 0);
    return LotterySlot{slot, weight};
}

Hash32 lottery_draw(const Heartbeat& heartbeat, const TrackedTicket& ticket, std::uint64_t slot) {
    Bytes data;
    // Four 32-byte values and one 8-byte slot make 136 bytes. The order of the fields is part of
    // the draw, so changing it changes the winners.
    data.reserve(136);
    put_raw(data, heartbeat.hash);
    put_raw(data, heartbeat.anchor);
    put_raw(data, ticket.id);
    put_u64(data, slot);
    put_raw(data, ticket.lottery_seed);
    return tagged_hash(LOTTERY_TAG, data);
}

BigUint lottery_threshold(std::uint64_t weight, std::uint64_t total_weight) {
    const BigUint numerator = BigUint::power_of_two(256) * BigUint(weight);
    const BigUint denominator = BigUint::from_u128(static_cast<unsigned __int128>(total_weight) * DRAWS_PER_WINNER);
    return numerator / denominator;
}

bool draw_wins(const Hash32& draw, std::uint64_t weight, std::uint64_t total_weight) {
    // draw < floor(N / D) holds exactly when (draw + 1) * D <= N, which spares
    // a big division per ticket. Both sides stay below 2^330.
    const BigUint denominator = BigUint::from_u128(static_cast<unsigned __int128>(total_weight) * DRAWS_PER_WINNER);
    const BigUint lhs = (BigUint::from_hash(draw) + BigUint(1)) * denominator;
    const BigUint rhs = BigUint(weight) << 256;
    return lhs <= rhs;
}

CResult<std::vector<Winner>> lottery_winners(const ConsensusState& state, const Heartbeat& heartbeat) {
    std::vector<ActiveTicket> active;
    active.reserve(state.tracked_tickets.size());
    std::uint64_t total_weight = 0;
    for (const auto& [id, ticket] : state.tracked_tickets) {
        const std::optional<LotterySlot> slot = lottery_slot(ticket, heartbeat.height);
        if (!slot) continue;
        active.push_back({&ticket, *slot});
        // The total must be complete before any draw is judged, hence the two passes over the
        // tickets.
        total_weight = OZRA_TRY(checked_add(total_weight, slot->weight));
    }
    if (total_weight > MAX_MONEY) return invalid("active lottery weight exceeds MAX_MONEY");
    std::vector<Winner> winners;
    // With a total of 0 both sides in draw_wins would be 0 and every active ticket would win. With
    // a positive total, a ticket of weight 0 can never win.
    if (total_weight == 0) return winners;
    for (const ActiveTicket& entry : active) {
        const Hash32 draw = lottery_draw(heartbeat, *entry.ticket, entry.slot.slot);
        if (!draw_wins(draw, entry.slot.weight, total_weight)) continue;
        winners.push_back(Winner{
            .lottery_heartbeat = heartbeat.hash,
            .lottery_height = heartbeat.height,
            .parent_anchor = heartbeat.anchor,
            .ticket_id = entry.ticket->id,
            .mining_public_key = entry.ticket->mining_public_key,
            .slot = entry.slot.slot,
            .lottery_output = draw,
            .weight = entry.slot.weight,
        });
    }
    return winners;
}

std::strong_ordering compare_winners(const Winner& a, const Winner& b) {
    // Compares draw / weight by cross-multiplying, so nothing is rounded. Draw 30 at weight 3
    // against draw 20 at weight 1 compares 30 with 60, and the first comes first.
    const BigUint left = BigUint::from_hash(a.lottery_output) * BigUint(b.weight);
    const BigUint right = BigUint::from_hash(b.lottery_output) * BigUint(a.weight);
    if (const auto order = left <=> right; order != 0) return order;
    return a.ticket_id <=> b.ticket_id;
}

CResult<InclusionWinners> inclusion_winners(const ConsensusState& state, std::uint64_t height) {
    const std::uint64_t child = OZRA_TRY(checked_add(state.height, 1));
    if (height != child) return invalid("winner selection requested for non-child height");

    InclusionWinners result;
    for (const Heartbeat& heartbeat : state.recent_heartbeats) {
        if (heartbeat.height >= height || saturating_add(heartbeat.height, LOTTERY_WINDOW) < height) continue;
        // Only draws made on the current Ledger anchor count; once the anchor moves on, earlier
        // winners drop out.
        if (heartbeat.anchor != state.ledger_anchor) continue;
        std::vector<Winner> drawn = OZRA_TRY(lottery_winners(state, heartbeat));
        result.winners.insert(result.winners.end(), drawn.begin(), drawn.end());
    }

    // The 0 used for low heights selects nobody, because a ticket needs at least height 6 to have
    // a slot.
    const std::uint64_t deadline_height = height < LOTTERY_WINDOW ? 0 : height - LOTTERY_WINDOW;
    for (const Winner& winner : result.winners) {
        if (winner.lottery_height != deadline_height) continue;
        if (!result.deadline_winner || compare_winners(winner, *result.deadline_winner) < 0) {
            result.deadline_winner = winner;
        }
    }

    std::stable_sort(result.winners.begin(), result.winners.end(), [](const Winner& a, const Winner& b) {
        if (a.lottery_height != b.lottery_height) return a.lottery_height < b.lottery_height;
        return compare_winners(a, b) < 0;
    });
    return result;
}

// The weight and mining key are not compared, so callers take them from the matched winner.
bool candidate_references(const CandidateHeader& candidate, const Winner& winner) {
    return candidate.lottery_heartbeat == winner.lottery_heartbeat &&
           candidate.lottery_height == winner.lottery_height && candidate.parent_anchor == winner.parent_anchor &&
           candidate.ticket_id == winner.ticket_id && candidate.slot == winner.slot &&
           candidate.lottery_output == winner.lottery_output;
}

}  // namespace ozra::consensus
