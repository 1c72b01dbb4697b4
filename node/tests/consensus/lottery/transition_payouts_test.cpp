/*
 * Checks the money arithmetic that a block transition rests on: the subsidy of a Ledger block, the
 * release of a ticket's budget, the division of a Heartbeat payout and the sum of all money in a
 * state. The first three are called directly with plain values, while the sum is read from a
 * ConsensusState filled in by hand. Release and sum are tied together, since the sum counts coins
 * plus whatever budget the release schedule has not yet paid.
 */
#include "consensus/transition_payouts.hpp"

#include <gtest/gtest.h>

#include "consensus/lottery/chainlet.hpp"
#include "consensus/outcome_text.hpp"

namespace ozra::consensus {
namespace {

using namespace lottery_test;

// The subsidy is 5,000,000,000 shifted right once per 420,768 Ledger blocks, capped at MAX_MONEY
// less what is already minted. A 33rd halving, at 33 x 420,768 = 13,885,344, would leave zero, so
// from there the whole remainder is paid instead.
TEST(LedgerSubsidy, HalvingScheduleAndItsEnd) {
    struct Case {
        std::uint64_t minted;
        std::uint64_t ledger_blocks;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 0, 5'000'000'000},
        {0, 420'767, 5'000'000'000},
        {0, 420'768, 2'500'000'000},
        {0, 2 * 420'768, 1'250'000'000},
        {0, 13'885'343, 1},                                   // 32 halvings: 5e9 >> 32
        {0, 13'885'344, MAX_MONEY},                           // the whole rest, once
        {MAX_MONEY - 12'345, 13'885'344, 12'345},
        {MAX_MONEY - 12'345, 0, 12'345},                      // the rest caps the schedule
        {MAX_MONEY - 1, 13'885'343, 1},
        {MAX_MONEY, 0, 0},
        {MAX_MONEY, 13'885'344, 0},
        {MAX_MONEY, UINT64_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ledger_subsidy(c.minted, c.ledger_blocks), c.expected) << c.minted << " " << c.ledger_blocks;
    }
}

// Duration 1 gives 1 + 9 = 10 payments, at heights 100 to 109. 1,220,705 / 10 is 122,070 with 5
// left over, so the first five blocks pay one unit more each.
TEST(TicketRelease, BudgetPaidOverDurationPlusNineBlocks) {
    const TrackedTicket t = tracked(id_of(1), 100, 1'220'705, 1);
    std::uint64_t total = 0;
    for (std::uint64_t h = 100; h <= 109; ++h) {
        const std::uint64_t amount = *ticket_release(t, h);
        EXPECT_EQ(amount, h < 105 ? 122'071u : 122'070u) << h;
        total += amount;
        EXPECT_EQ(*ticket_released_total(t, h), total) << h;
    }
    EXPECT_EQ(total, 1'220'705u);
    // Past the last payment the amount for a single block is simply 0, whereas the running total
    // refuses the height.
    EXPECT_EQ(*ticket_release(t, 110), 0u);

    auto past = ticket_released_total(t, 110);
    ASSERT_FALSE(past);
    EXPECT_EQ(message_of(past.error()), "ticket processed count out of range");
    EXPECT_TRUE(ticket_release(t, 99).error().is_arithmetic());
    EXPECT_TRUE(ticket_released_total(t, 99).error().is_arithmetic());
}

// Shares are ten-thousandths and round down: 1,001 x 2,500 / 10,000 gives 250, and the miner takes
// the remaining 751. An output's index is the share's position in the split, and the miner's is
// the split's length. A zero amount yields no output and shifts no other index.
TEST(HeartbeatPayoutOutputs, RewardSplitTable) {
    const TestKey miner(9);
    const Hash32 a = id_of(0x10), b = id_of(0x20), c = id_of(0x30);
    using Outputs = std::vector<std::pair<std::uint32_t, Output>>;
    struct Case {
        const char* name;
        std::vector<RewardShare> split;
        std::uint64_t amount;
        Outputs expected;
    };
    const Case cases[] = {
        {"empty split pays the miner", {}, 1'001, {{0, {address_of(miner), 1'001}}}},
        {"quarter share", {{a, 2'500}}, 1'001, {{0, {a, 250}}, {1, {address_of(miner), 751}}}},
        {"full split leaves the rounding rest",
         {{a, 3'333}, {b, 3'333}, {c, 3'334}},
         1'000,
         {{0, {a, 333}}, {1, {b, 333}}, {2, {c, 333}}, {3, {address_of(miner), 1}}}},
        {"full split without rest", {{a, 5'000}, {b, 5'000}}, 1'000, {{0, {a, 500}}, {1, {b, 500}}}},
        {"zero part leaves a gap", {{a, 1}, {b, 5'000}}, 100, {{1, {b, 50}}, {2, {address_of(miner), 50}}}},
        {"nothing to pay", {{a, 5'000}}, 0, {}},
        {"large amount in 128 bits", {{a, 9'999}}, MAX_MONEY,
         {{0, {a, 4'207'259'331'990'000}}, {1, {address_of(miner), 420'768'010'000}}}},
    };
    for (const Case& c : cases) {
        auto outputs = heartbeat_payout_outputs(miner.public_key(), c.split, c.amount);
        ASSERT_TRUE(outputs) << c.name;
        EXPECT_EQ(*outputs, c.expected) << c.name;
    }
    // Parts beyond the rest or beyond 64 bits are arithmetic errors.
    const std::vector<RewardShare> over{{a, 6'000}, {b, 6'000}};
    // Each share takes 60 of the 100, so the second asks for more than the 40 left.
    EXPECT_TRUE(heartbeat_payout_outputs(miner.public_key(), over, 100).error().is_arithmetic());
    const std::vector<RewardShare> huge{{a, 65'535}};
    EXPECT_TRUE(heartbeat_payout_outputs(miner.public_key(), huge, UINT64_MAX).error().is_arithmetic());
}

TEST(MonetaryTotal, CoinsPlusUnreleasedBudgets) {
    ConsensusState state;
    state.height = 104;
    state.utxos.insert_or_assign(OutPoint{id_of(1), 0}, Output{id_of(9), 1'000});
    state.utxos.insert_or_assign(OutPoint{id_of(1), 1}, Output{id_of(9), 2'000});
    // 1,220,705 over 10 blocks from 100: 5 x 122,071 released after 104.
    state.tracked_tickets.insert_or_assign(id_of(2), tracked(id_of(2), 100, 1'220'705, 1));
    EXPECT_EQ(*state.monetary_total(), 3'000u + 1'220'705u - 5 * 122'071u);

    state.height = 110;  // past its last payment without having been removed
    EXPECT_EQ(state.monetary_total().error().to_string(), "ticket processed count out of range");
    state.height = 99;
    EXPECT_TRUE(state.monetary_total().error().is_arithmetic());

    ConsensusState overflow;
    overflow.utxos.insert_or_assign(OutPoint{id_of(1), 0}, Output{id_of(9), UINT64_MAX});
    overflow.utxos.insert_or_assign(OutPoint{id_of(1), 1}, Output{id_of(9), 1});
    EXPECT_TRUE(overflow.monetary_total().error().is_arithmetic());
    // The sum follows the outputs as they go and are replaced: the largest
    // u64 itself is no overflow.
    overflow.utxos.erase(OutPoint{id_of(1), 1});
    EXPECT_EQ(*overflow.monetary_total(), UINT64_MAX);
    overflow.utxos.insert_or_assign(OutPoint{id_of(1), 0}, Output{id_of(9), 7});
    EXPECT_EQ(*overflow.monetary_total(), 7u);
    // Unreleased budgets count too: outputs near the limit and a ticket's
    // budget pass it together.
    state.height = 104;
    // The outputs alone now sum to exactly UINT64_MAX, which still fits; the 610,350 the ticket
    // has yet to release at height 104 cause the overflow.
    state.utxos.insert_or_assign(OutPoint{id_of(1), 2}, Output{id_of(9), UINT64_MAX - 3'000});
    EXPECT_TRUE(state.monetary_total().error().is_arithmetic());
}

}  // namespace
}  // namespace ozra::consensus
