// The automatic ticket budget and the competing weight, against amounts worked
// out by hand from the reward schedule.

#include <gtest/gtest.h>

#include "app/mining_policy/ticket_budget.hpp"

namespace ozra::app::mining_policy::test {
namespace {

using consensus::ConsensusError;
using consensus::ConsensusState;
using consensus::MAX_MONEY;
using consensus::TrackedTicket;

// Checks the budget priced for a new ticket, the minimum under it and the weight that other keys'
// tickets have at the tip. Each test builds a bare ConsensusState by hand, with just a height, a
// minted supply, a Ledger block count and tracked tickets, so no chain, store or runtime is
// needed. Table tests pass one state per row through the function and print the row's name or
// height on a mismatch. No state is shared between tests, so their order does not matter.
Hash32 key(std::uint8_t b) { return Hash32{b}; }

// The start is not the first active height: activity begins six heights later, so start 91 with
// duration 10 covers 97 to 106. The default budget serves the pricing tests, where only the key's
// presence counts: one tracked ticket and one bare pending key both give 1,250,000,000. The weight
// tests set their own budget.
struct Ticket {
    std::uint8_t key;
    std::uint64_t start;
    std::uint64_t duration;
    std::uint64_t budget = 1'000'000;
};

// Supply and Ledger count are taken as given and not checked against each other, which lets a test
// pair a full supply with no Ledger blocks, or exceed MAX_MONEY.
ConsensusState state_with(std::uint64_t height, std::uint64_t minted, std::uint64_t ledger_blocks,
                          std::initializer_list<Ticket> tickets) {
    ConsensusState state;
    state.height = height;
    state.minted = minted;
    state.ledger_blocks = ledger_blocks;
    std::uint8_t id = 0;
    for (const Ticket& t : tickets) {
        TrackedTicket tracked;
        // The id comes from a counter, not from the key. Tickets of one key thus stay separate map
        // entries instead of overwriting each other, which the rows with several tickets per key
        // depend on.
        tracked.id = Hash32{0xee, ++id};
        tracked.mining_public_key = key(t.key);
        tracked.start_height = t.start;
        tracked.duration = t.duration;
        tracked.budget = t.budget;
        state.tracked_tickets.insert_or_assign(tracked.id, tracked);
    }
    return state;
}

// Rows are filled by position, and the last two numbers are the duration and the expected budget,
// in that order. The fault table reuses this type and never reads its budget.
struct BudgetCase {
    const char* name;
    ConsensusState state;
    std::vector<Hash32> pending;
    std::optional<Hash32> excluded;
    std::uint64_t duration;
    std::uint64_t budget;
};

TEST(AutomaticTicketBudget, PricesTheTicketAgainstTheCompetingKeys) {
    // Height 100: the priced window of 10 Heartbeats is [107, 117).
    const std::uint64_t h = 100;
    // With no Ledger blocks R is 5,000,000,000, so one competitor over 10 Heartbeats gives 10 ×
    // 5e9 × 1 / (10 × 4) = 1,250,000,000, far above the minimum of 2,319,336. In the last row the
    // share is 10 × 1 × 1 / 40, which rounds down to 0, so the minimum decides. That row also pins
    // the share to R: with R' it would be 25,000,000,000.
    const std::vector<BudgetCase> cases = {
        // No competitor: the consensus minimum ceil(R × (D + 9) / 40,960) or the floor.
        {"alone, 1 Heartbeat", state_with(h, 0, 0, {}), {}, {}, 1, 1'220'704},
        {"alone, 10 Heartbeats", state_with(h, 0, 0, {}), {}, {}, 10, 2'319'336},
        {"alone, 1,440 Heartbeats", state_with(h, 0, 0, {}), {}, {}, 1'440, 176'879'883},
        // D × R × n / (10 (n + 1)²).
        {"one competitor", state_with(h, 0, 0, {}), {key(1)}, {}, 10, 1'250'000'000},
        {"two competitors", state_with(h, 0, 0, {}), {key(1), key(2)}, {}, 10, 1'111'111'111},
        {"three competitors", state_with(h, 0, 0, {}), {key(1), key(2), key(3)}, {}, 10, 937'500'000},
        {"four competitors", state_with(h, 0, 0, {}), {key(1), key(2), key(3), key(4)}, {}, 10, 800'000'000},
        // Window edges of tracked tickets: active over [s + 6, s + 6 + d).
        {"range ends at h + 7", state_with(h, 0, 0, {{1, 91, 10}}), {}, {}, 10, 2'319'336},
        {"range ends at h + 8", state_with(h, 0, 0, {{1, 91, 11}}), {}, {}, 10, 1'250'000'000},
        {"starts at h + 7 + D", state_with(h, 0, 0, {{1, 111, 5}}), {}, {}, 10, 2'319'336},
        {"starts at h + 6 + D", state_with(h, 0, 0, {{1, 110, 5}}), {}, {}, 10, 1'250'000'000},
        // One key with several tickets, tracked and pending, counts once.
        {"one key, many tickets", state_with(h, 0, 0, {{1, 100, 20}, {1, 95, 30}}), {key(1), key(1)}, {}, 10,
         1'250'000'000},
        {"two keys among many tickets", state_with(h, 0, 0, {{1, 100, 20}, {2, 95, 30}}), {key(1), key(2)}, {}, 10,
         1'111'111'111},
        // The excluded key's own tickets never count, tracked or pending.
        {"excluded tracked", state_with(h, 0, 0, {{9, 100, 20}}), {}, key(9), 10, 2'319'336},
        {"excluded pending", state_with(h, 0, 0, {}), {key(9)}, key(9), 10, 2'319'336},
        {"excluded beside another", state_with(h, 0, 0, {{9, 100, 20}}), {key(9), key(1)}, key(9), 10,
         1'250'000'000},
        {"not excluded counts", state_with(h, 0, 0, {{9, 100, 20}}), {}, key(8), 10, 1'250'000'000},
        // Nothing left to mint: R, R' and M are 0, the floor remains.
        {"supply at the cap", state_with(h, MAX_MONEY, 0, {}), {key(1), key(2)}, {}, 10, 1'000'000},
        // Past the last halving count the next Ledger block takes the rest:
        // R = 5e9 >> 32 = 1 and R' = 100,000,000,000, so M = ceil(1.9e12 / 40,960).
        {"last halving count", state_with(h, MAX_MONEY - 100'000'000'001ULL, 13'885'343, {}), {key(1)}, {}, 10,
         46'386'719},
    };
    for (const BudgetCase& c : cases) {
        const auto budget = automatic_ticket_budget(c.state, c.pending, c.excluded, c.duration);
        ASSERT_TRUE(budget) << c.name << ": " << budget.error().to_string();
        EXPECT_EQ(*budget, c.budget) << c.name;
    }
}

TEST(AutomaticTicketBudget, ReportsFaultsInCheckOrder) {
    const auto supply = ConsensusError::invalid("minted supply exceeds MAX_MONEY");
    const auto duration = ConsensusError::invalid("ticket duration out of range");
    const auto arithmetic = ConsensusError::arithmetic();
    // Rows with two faults fix which one is reported first. The overflow rows sit right at the
    // edge: height UINT64_MAX - 6 plus 7 wraps, while UINT64_MAX - 7 plus 7 still fits and only
    // adding the duration of 1 wraps. The two ticket rows do the same with the activation offset
    // of 6.
    const std::vector<BudgetCase> cases = {
        {"supply before duration", state_with(5, MAX_MONEY + 1, 0, {}), {}, {}, 0, 0},
        {"duration 0", state_with(5, 0, 0, {}), {}, {}, 0, 0},
        {"duration 1,441", state_with(5, 0, 0, {}), {}, {}, 1'441, 0},
        {"duration before ledger count", state_with(5, 0, UINT64_MAX, {}), {}, {}, 1'441, 0},
        {"ledger count at the top", state_with(5, 0, UINT64_MAX, {}), {}, {}, 10, 0},
        {"window start overflows", state_with(UINT64_MAX - 6, 0, 0, {}), {}, {}, 10, 0},
        {"window end overflows", state_with(UINT64_MAX - 7, 0, 0, {}), {}, {}, 1, 0},
        {"ticket activation overflows", state_with(5, 0, 0, {{1, UINT64_MAX - 5, 1}}), {}, {}, 10, 0},
        {"ticket end overflows", state_with(5, 0, 0, {{1, UINT64_MAX - 6, 1}}), {}, {}, 10, 0},
    };
    // Matched to the rows above by index, so a row added or moved there needs the same change
    // here.
    const std::vector<ConsensusError> expected = {supply,     duration,   duration,   duration,  arithmetic,
                                                  arithmetic, arithmetic, arithmetic, arithmetic};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const BudgetCase& c = cases[i];
        const auto budget = automatic_ticket_budget(c.state, c.pending, c.excluded, c.duration);
        ASSERT_FALSE(budget) << c.name;
        EXPECT_EQ(budget.error(), expected[i]) << c.name << ": " << budget.error().debug_string();
    }
}

TEST(AutomaticTicketMinimum, IsTheLargerRewardShareOrTheFloorWithTheBudgetsChecks) {
    EXPECT_EQ(*automatic_ticket_minimum(state_with(5, 0, 0, {}), 10), 2'319'336u);
    EXPECT_EQ(*automatic_ticket_minimum(state_with(5, MAX_MONEY, 0, {}), 10), 1'000'000u);
    // R = 1 but R' = 100,000,000,000: the post-Ledger reward decides.
    EXPECT_EQ(*automatic_ticket_minimum(state_with(5, MAX_MONEY - 100'000'000'001ULL, 13'885'343, {}), 10),
              46'386'719u);
    // Both the supply and the duration of 0 are wrong here; the supply error must win, as in the
    // budget's own checks.
    EXPECT_EQ(automatic_ticket_minimum(state_with(5, MAX_MONEY + 1, 0, {}), 0).error(),
              ConsensusError::invalid("minted supply exceeds MAX_MONEY"));
    EXPECT_TRUE(automatic_ticket_minimum(state_with(5, 0, UINT64_MAX, {}), 10).error().is_arithmetic());
}

// The weight is taken at the state's own height, not at the next one. A budget that does not
// divide evenly gives its remainder to the earliest slots: 10 over 3 is 3 each with 1 left, hence
// 4, 3, 3.
TEST(OtherActiveTicketWeight, SumsTheSlotWeightsAtTheTip) {
    // Budget 10 over 3 Heartbeats from start 0: active at 6, 7, 8 with 4, 3, 3.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> slots = {{5, 0}, {6, 4}, {7, 3}, {8, 3}, {9, 0}};
    for (const auto& [height, weight] : slots) {
        const auto got = other_active_ticket_weight(state_with(height, 0, 0, {{1, 0, 3, 10}}), std::nullopt);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, weight) << "height " << height;
    }
    // Another key's ticket adds; the excluded key's is left out; a start
    // whose activation overflows is not active.
    const ConsensusState state = state_with(7, 0, 0, {{1, 0, 3, 10}, {2, 1, 4, 9}, {3, UINT64_MAX - 2, 2, 5}});
    // Key 2 is in slot 0 of 4: 9 / 4 + 1.
    EXPECT_EQ(*other_active_ticket_weight(state, std::nullopt), 3u + 3u);
    // At height 7 key 1 is in its second slot and weighs 3, so leaving out either key happens to
    // give the same total.
    EXPECT_EQ(*other_active_ticket_weight(state, key(1)), 3u);
    EXPECT_EQ(*other_active_ticket_weight(state, key(2)), 3u);
}

// A duration of 1 puts the whole budget into the single slot at height 6, so the two weights are
// UINT64_MAX and 1 and their sum cannot fit.
TEST(OtherActiveTicketWeight, ReportsAnOverflowingTotal) {
    const ConsensusState state = state_with(6, 0, 0, {{1, 0, 1, UINT64_MAX}, {2, 0, 1, 1}});
    const auto got = other_active_ticket_weight(state, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_arithmetic());
}

}  // namespace
}  // namespace ozra::app::mining_policy::test
