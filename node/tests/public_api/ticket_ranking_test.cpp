/*
 * Checks the arithmetic that turns tracked tickets into a ranking of keys. The first test covers a
 * single ticket: the weight it has at a height and the budget it has still to pay out. The others
 * put tickets into a ConsensusState and call rank_tickets, which groups them by key, adds up
 * weight and locked budget, and orders the keys by weight, then locked budget, then address.
 * Expected values are worked out by hand from small budgets, and failures are checked by their
 * message.
 */
#include "app/public_api/ticket_ranking.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "support/filled.hpp"

namespace ozra::app::public_api {
namespace {

using consensus::TrackedTicket;

using ozra::test::filled;

// Builds a ticket from small numbers, with id and key each made from one byte by filled. Tickets
// that share a key byte are ranked together; the id byte has to differ, as it is also the map key
// in the ranking tests.
TrackedTicket tracked(std::uint8_t id, std::uint8_t key, std::uint64_t start, std::uint64_t budget,
                      std::uint64_t duration) {
    return TrackedTicket{filled(id), filled(key), filled(0), start, budget, duration};
}

TEST(TicketRanking, SlotWeightsAndRemainingBudgetOfOneTicket) {
    // Budget 10 over duration 3: weights 4, 3, 3 from start + 6; lifecycle 12.
    const TrackedTicket t = tracked(1, 1, 100, 10, 3);
    const std::uint64_t expected_weight[] = {0, 4, 3, 3, 0};  // heights 105 .. 109
    // The range takes in one height on either side of the three slots, so an active window that
    // starts early or ends late is caught. The odd unit of 10 / 3 goes to the first slot, at 106.
    for (std::uint64_t h = 105; h <= 109; ++h) {
        bool active = false;
        EXPECT_EQ(active_weight(t, h, active), expected_weight[h - 105]) << h;
        EXPECT_EQ(active, h >= 106 && h <= 108) << h;
    }
    // Here k is the number of heights processed, the inclusion height among them: height - start +
    // 1. What has been paid is k * (budget / lifecycle) + min(budget % lifecycle, k).
    EXPECT_EQ(remaining_budget(t, 100).value(), 9u);  // k = 1: 0 + min(10, 1)
    EXPECT_EQ(remaining_budget(t, 104).value(), 5u);  // k = 5
    EXPECT_EQ(remaining_budget(t, 109).value(), 0u);  // k = 10: every unit of 10 mod 12 paid
    EXPECT_EQ(remaining_budget(t, 111).value(), 0u);  // k = 12, the last of the lifecycle
    // Budget 30 over lifecycle 12: 2 a Heartbeat, one more in the first 6.
    EXPECT_EQ(remaining_budget(tracked(2, 1, 0, 30, 3), 0).value(), 27u);
    // k = 8: 30 - (8 * 2 + min(6, 8)) = 8.
    EXPECT_EQ(remaining_budget(tracked(2, 1, 0, 30, 3), 7).value(), 8u);

    EXPECT_EQ(remaining_budget(t, 99).error().message(), "ticket included above the tip");
    // Height 112 gives k = 13, one past the lifecycle of 12, which is an error and not a remaining
    // budget of zero.
    EXPECT_EQ(remaining_budget(t, 112).error().message(), "ticket processed count out of range");
    EXPECT_EQ(remaining_budget(tracked(3, 1, 0, 5, std::numeric_limits<std::uint64_t>::max()), 0).error().message(),
              "consensus arithmetic overflow or underflow");
    // The flag starts as true to show that the call clears it. Start + 6 does not fit in 64 bits
    // here; wrapped round it would be 3, and height 5 would pass for the last of the three slots.
    bool active = true;
    EXPECT_EQ(active_weight(tracked(4, 1, std::numeric_limits<std::uint64_t>::max() - 2, 10, 3), 5, active), 0u);
    EXPECT_FALSE(active);
}

TEST(TicketRanking, RanksKeysByWeightThenLockedThenAddress) {
    consensus::ConsensusState tip;
    // With start 100 and duration 5 the slots run from 106 to 110, so the first two tickets are in
    // their last active slot at this tip.
    tip.height = 110;
    // Keys 1 and 2: equal weight (active, 10 / 5 = 2 each), key 2 more locked.
    tip.tracked_tickets.insert_or_assign(filled(1), tracked(1, 1, 100, 10, 5));
    tip.tracked_tickets.insert_or_assign(filled(2), tracked(2, 2, 100, 10, 5));
    tip.tracked_tickets.insert_or_assign(filled(3), tracked(3, 2, 110, 50, 5));  // not active yet
    // Keys 3 and 4: no weight, equal locked: address order decides.
    tip.tracked_tickets.insert_or_assign(filled(4), tracked(4, 3, 110, 12, 5));
    tip.tracked_tickets.insert_or_assign(filled(5), tracked(5, 4, 110, 12, 5));
    auto totals = rank_tickets(tip);
    ASSERT_TRUE(totals);
    ASSERT_EQ(totals->ranks.size(), 4u);
    EXPECT_EQ(totals->ranks[0].address, hex(consensus::key_address(filled(2))));
    EXPECT_EQ(totals->ranks[0].tickets, 2u);
    EXPECT_EQ(totals->ranks[0].active_tickets, 1u);
    EXPECT_EQ(totals->ranks[0].weight, 2u);
    // Start 100, lifecycle 14, k = 11: 10 - (11 * 0 + min(10, 11)) = 0; start 110, k = 1: 50 - (3 + 1) = 46.
    EXPECT_EQ(totals->ranks[0].locked, 46u);
    EXPECT_EQ(totals->ranks[1].address, hex(consensus::key_address(filled(1))));
    const std::string third = hex(consensus::key_address(filled(3)));
    const std::string fourth = hex(consensus::key_address(filled(4)));
    // Addresses are derived from the keys, so their order does not follow the key bytes; min and
    // max find it without assuming which comes first.
    EXPECT_EQ(totals->ranks[2].address, std::min(third, fourth));
    EXPECT_EQ(totals->ranks[3].address, std::max(third, fourth));
    EXPECT_EQ(totals->ranks[2].locked, 11u);  // 12 - (1 * 0 + min(12, 1))
    EXPECT_EQ(totals->active_tickets, 2u);
    EXPECT_EQ(totals->active_ticket_weight, 4u);
    EXPECT_EQ(totals->locked_budget, 0u + 0u + 46u + 11u + 11u);
}

TEST(TicketRanking, KeepsTwentyFiveKeysAndFailsOnABrokenState) {
    consensus::ConsensusState tip;
    tip.height = 50;
    // Start 44 puts all thirty tickets in their first slot at height 50. Budgets 121 to 130 all
    // weigh 13 there, as the first slot takes a unit of any remainder, so locked budget decides
    // among those keys.
    for (std::uint8_t k = 1; k <= 30; ++k) {
        tip.tracked_tickets.insert_or_assign(filled(k), tracked(k, k, 44, 100 + k, 10));
    }
    auto totals = rank_tickets(tip);
    ASSERT_TRUE(totals);
    ASSERT_EQ(totals->ranks.size(), 25u);
    // The limit of 25 cuts only the list of ranks; the totals still count all thirty tickets.
    EXPECT_EQ(totals->active_tickets, 30u);
    // The heaviest budget weighs most: key 30 first.
    EXPECT_EQ(totals->ranks.front().address, hex(consensus::key_address(filled(30))));

    // One ticket that starts above the tip, at 51 against 50, fails the whole ranking, even though
    // the other thirty are sound.
    tip.tracked_tickets.insert_or_assign(filled(99), tracked(99, 1, 51, 10, 3));
    auto broken = rank_tickets(tip);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "ticket included above the tip");
}

}  // namespace
}  // namespace ozra::app::public_api
