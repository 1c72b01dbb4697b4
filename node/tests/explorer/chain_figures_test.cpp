/*
 * Checks two figures derived from chain state: the difficulty label of a target, and the ticket
 * power that counts for the next height. The label cases fix the ratio to the limit, its rounding
 * and its closing bytes. The power cases build a ConsensusState by hand with a tip height and
 * tracked tickets, then ask for the sum for one key or, with no key, for all tickets.
 */
#include <limits>

#include "app/explorer/chain_figures.hpp"
#include "base/hex.hpp"
#include "support/filled.hpp"

namespace ozra::app::explorer {
namespace {

using ozra::test::filled;

// The result is dereferenced unchecked, so the text must be a valid hash in hex.
Hash32 target_of(std::string_view text) { return *hash_from_hex(text); }

TEST(DifficultyLabel, TwoDecimalsBelowAHundredAndNoneFromAHundredOn) {
    struct Case {
        std::string_view target;
        std::string label;
    };
    // The label is the limit divided by the target. The limit is 2^230 - 1, so a target of 2^228 -
    // 1 gives 4.00 and one of 2^223 - 1 gives 128.
    const Case cases[] = {
        {"0000003fffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "1.00\u00d7"},  // the limit
        {"0000000fffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "4.00\u00d7"},
        {"000000007fffffffffffffffffffffffffffffffffffffffffffffffffffffff", "128\u00d7"},
        {"0000002fffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "1.33\u00d7"},
        // 99.999 rounds to 100.00 in the two-decimal form; the threshold is on the ratio.
        {"00000000a3d7759d816d5fffffffffffffffffffffffffffffffffffffffffff", "100.00\u00d7"},
        {"00000000a3d70a3d70a3d70a3d70a3d70a3d70a3d70a3d70a3d70a3d70a3d709", "100\u00d7"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "1725436586697640946858688965569256363112777243042596638790631055949824\u00d7"},
    };
    for (const Case& c : cases) EXPECT_EQ(difficulty_label(target_of(c.target)), c.label) << c.target;
}

TEST(DifficultyLabel, EndsInTheMultiplicationSignBytes) {
    const std::string label = difficulty_label(consensus::POW_LIMIT);
    ASSERT_GE(label.size(), 2u);
    // The sign is U+00D7, which is C3 97 in UTF-8. The casts are needed because a signed char
    // would compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(label[label.size() - 2]), 0xC3);
    EXPECT_EQ(static_cast<unsigned char>(label[label.size() - 1]), 0x97);
}

consensus::TrackedTicket ticket(std::uint8_t id, const Hash32& key, std::uint64_t start, std::uint64_t budget,
                                std::uint64_t duration) {
    return consensus::TrackedTicket{filled(id), key, filled(0x50), start, budget, duration};
}

TEST(LocalLedgerTicketPower, CountsSlotsFromSixHeightsAfterInclusion) {
    const Hash32 mine = filled(0xa1);
    // Budget 10 over 3 Heartbeats: slot weights 4, 3, 3 at the next heights s+6, s+7, s+8.
    struct Case {
        std::uint64_t tip_height;
        std::uint64_t power;
    };
    // With the start at 100 the first active height is 106. Tip 104 looks at 105 and finds
    // nothing, tip 105 looks at 106 and finds the slot of 4, and tip 108 looks at 109, one past
    // the last slot.
    const Case cases[] = {{104, 0}, {105, 4}, {106, 3}, {107, 3}, {108, 0}};
    for (const Case& c : cases) {
        consensus::ConsensusState state;
        state.height = c.tip_height;
        state.tracked_tickets.insert_or_assign(filled(1), ticket(1, mine, 100, 10, 3));
        EXPECT_EQ(local_ledger_ticket_power(state, mine), c.power) << c.tip_height;
        EXPECT_EQ(local_ledger_ticket_power(state, std::nullopt), c.power) << c.tip_height;
    }
}

TEST(LocalLedgerTicketPower, FiltersByKeyAndSkipsStartsThatWouldOverflow) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const Hash32 mine = filled(0xa1);
    const Hash32 other = filled(0xa2);
    consensus::ConsensusState state;
    state.height = 20;
    state.tracked_tickets.insert_or_assign(filled(1), ticket(1, mine, 10, 600, 6));    // 100
    state.tracked_tickets.insert_or_assign(filled(2), ticket(2, other, 12, 70, 7));    // 10
    // Were the sum to wrap to 0, this ticket would look active at height 21 and add 1, making the
    // totals below 11 and 111.
    state.tracked_tickets.insert_or_assign(filled(3), ticket(3, other, MAX - 5, 1440, 1440));  // s + 6 would wrap: skipped
    EXPECT_EQ(local_ledger_ticket_power(state, mine), 100u);
    EXPECT_EQ(local_ledger_ticket_power(state, other), 10u);
    EXPECT_EQ(local_ledger_ticket_power(state, std::nullopt), 110u);
    EXPECT_EQ(local_ledger_ticket_power(state, filled(0xa3)), 0u);

    // At the largest height the next height saturates instead of wrapping to 0.
    consensus::ConsensusState top;
    top.height = MAX;
    top.tracked_tickets.insert_or_assign(filled(4), ticket(4, mine, MAX - 7, 9, 3));
    // The first active height is MAX - 1, so the saturated next height MAX falls in the second
    // slot, worth 9 / 3 = 3.
    EXPECT_EQ(local_ledger_ticket_power(top, mine), 3u);
}

}  // namespace
}  // namespace ozra::app::explorer
