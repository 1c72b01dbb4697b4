// Input selection over the fixture's tip state with the wallet's outputs
// added: largest first with outpoint order among equals, the reserved set, the
// limits and their message, the consolidating rule and the two figures the
// operator sees.

#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "support/temp_dir.hpp"
#include "wallet_node.hpp"

namespace ozra::app::wallet_commands::test {
namespace {

using consensus::ConsensusState;
using consensus::OutPoint;

// Each test lays invented outputs over the state tip_ points to, with state_with for small
// hand-picked sets and many for bulk, and asks the wallet to choose among them. Choices are judged
// by the returned inputs, total or error text; no node or pool takes part. gtest builds a new
// fixture object for each test, so each starts with a new wallet.
class Selection : public OnFixtureTip {
protected:
    // Outputs of the given values, each paying a different kind of the
    // wallet's keys in turn; outpoint order follows the id bytes given.
    ConsensusState state_with(const std::vector<std::pair<std::uint8_t, std::uint64_t>>& outputs) const {
        std::vector<ExtraOutput> extra;
        // The owner follows from the position in the list, not from the id byte, so ids and values
        // can be arranged freely. Each id byte may appear once only: every output here gets index
        // 0, and a repeated byte would name the same outpoint again.
        for (std::size_t i = 0; i < outputs.size(); ++i)
            extra.push_back({outputs[i].first, 0, owner_for(i), outputs[i].second});
        return with_outputs(*tip_, extra);
    }
    // All four keys are ones the wallet finds when it scans a state. Receive index 999 is the
    // edge: the refusal test below shows that an output paid to index 1000 is not counted.
    Hash32 owner_for(std::size_t i) const {
        switch (i % 4) {
            case 0: return key_address(wallet_->root_key());
            case 1: return key_address(wallet_->child_key(RECEIVE_BRANCH, 0));
            case 2: return key_address(wallet_->child_key(CHANGE_BRANCH, 3));
            default: return key_address(wallet_->child_key(RECEIVE_BRANCH, 999));
        }
    }
    // One id byte tells only 256 outputs apart, so larger counts run on into the output index: i =
    // 300 gives byte 44 and index 1. All outputs have the same value, which leaves the outpoint as
    // the only thing that orders them.
    ConsensusState many(std::size_t count, std::uint64_t value) const {
        std::vector<ExtraOutput> extra;
        for (std::size_t i = 0; i < count; ++i)
            extra.push_back({static_cast<std::uint8_t>(i % 256), static_cast<std::uint32_t>(i / 256), owner_for(i), value});
        return with_outputs(*tip_, extra);
    }

    std::unique_ptr<Wallet> wallet_ = fresh_wallet(1);
};

TEST(AmountText, WholeOzraWithTrimmedFraction) {
    // The fraction is eight digits wide; its leading zeros stay and its trailing zeros go.
    // 100'000'010 units are 1 and 00000010, hence 1.0000001. When the fraction is zero the point
    // goes as well, as for 3 and 0. The last case is the largest 64-bit amount.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {300'000'000, "3"},          {1'250'000'000, "12.5"},         {1, "0.00000001"},
        {0, "0"},                    {100'000'010, "1.0000001"},      {115'000'000, "1.15"},
        {18'446'744'073'709'551'615ULL, "184467440737.09551615"},
    };
    for (const auto& [units, text] : cases) EXPECT_EQ(amount_text(units), text) << units;
}

TEST_F(Selection, LargestFirstWithOutpointOrderAmongEquals) {
    // 5, 3, 3, 1 OZRA; the second 3 has the smaller outpoint.
    const ConsensusState state = state_with({{0x40, 5 * COIN}, {0x30, 3 * COIN}, {0x20, 3 * COIN}, {0x10, 1 * COIN}});
    // values and outpoints are parallel lists in the order of choice, so a case fails on a wrong
    // order as well as on a wrong set.
    struct Case {
        std::uint64_t amount;
        std::set<OutPoint> reserved;
        std::vector<std::uint64_t> values;
        std::vector<OutPoint> outpoints;
    };
    const Case cases[] = {
        {6 * COIN, {}, {5 * COIN, 3 * COIN}, {extra_outpoint(0x40), extra_outpoint(0x20)}},
        // Exactly the two largest: nothing more is taken.
        {8 * COIN, {}, {5 * COIN, 3 * COIN}, {extra_outpoint(0x40), extra_outpoint(0x20)}},
        {8 * COIN + 1, {}, {5 * COIN, 3 * COIN, 3 * COIN}, {extra_outpoint(0x40), extra_outpoint(0x20), extra_outpoint(0x30)}},
        // The reserved largest is never chosen.
        {6 * COIN, {extra_outpoint(0x40)}, {3 * COIN, 3 * COIN}, {extra_outpoint(0x20), extra_outpoint(0x30)}},
        {1, {}, {5 * COIN}, {extra_outpoint(0x40)}},
    };
    // Taking stops as soon as the sum reaches the amount: for 6 OZRA the 5 falls short, and the 3
    // at 0x20 brings it to 8. One unit above 8 OZRA forces a third input.
    for (const Case& c : cases) {
        const auto selection = wallet_->select_inputs(state, c.reserved, c.amount, MAX_TRANSFER_INPUTS, "This transfer");
        ASSERT_TRUE(selection) << c.amount << ": " << selection.error().to_string();
        EXPECT_EQ(input_values(state, *selection), c.values) << c.amount;
        std::vector<OutPoint> outpoints;
        for (const auto& input : selection->inputs) outpoints.push_back(input.outpoint);
        EXPECT_EQ(outpoints, c.outpoints) << c.amount;
        // The total is what the inputs hold, not the amount asked for: 8 OZRA in the first case,
        // for a request of 6. The typed zero makes the sum run in 64 bits.
        EXPECT_EQ(selection->total, std::accumulate(c.values.begin(), c.values.end(), std::uint64_t{0}));
        // Each chosen input carries the key that owns it.
        for (const auto& input : selection->inputs)
            EXPECT_EQ(key_address(input.key), state.utxos.find(input.outpoint)->owner);
    }
}

TEST_F(Selection, RefusalsOfTheGeneralRule) {
    // Two halves of 2^63 add up to 2^64, which is one more than 64 bits can hold.
    const std::uint64_t half = std::uint64_t{1} << 63;
    const ConsensusState four = state_with({{0x40, 5 * COIN}, {0x30, 3 * COIN}, {0x20, 3 * COIN}, {0x10, 1 * COIN}});
    const ConsensusState huge = state_with({{0x01, half}, {0x02, half}});
    // Outputs the wallet's cache does not hold: index 1,000, a swap key, the
    // fixture miner's payouts already in the state.
    const ConsensusState foreign =
        with_outputs(*tip_, {{0x01, 0, key_address(wallet_->child_key(RECEIVE_BRANCH, 1000)), 9 * COIN},
                             {0x02, 0, key_address(wallet_->swap_signing_key(Hash32{7})), 9 * COIN},
                             {0x03, 0, key_address(wallet_->child_key(CHANGE_BRANCH, 1000)), 9 * COIN}});
    // The state is held by pointer, so the cases can share the large states above and the
    // fixture's own tip. Those states must outlive the table.
    struct Case {
        const char* name;
        const ConsensusState* state;
        std::set<OutPoint> reserved;
        std::uint64_t amount;
        const char* message;
    };
    const Case cases[] = {
        {"no output", tip_, {}, 1, "insufficient available balance"},
        {"foreign outputs", &foreign, {}, 1, "insufficient available balance"},
        {"short by one", &four, {}, 12 * COIN + 1, "insufficient available balance"},
        {"reserved largest", &four, {extra_outpoint(0x40)}, 8 * COIN, "insufficient available balance"},
        {"overflowing balance", &huge, {}, 1, "balance overflow"},
    };
    // The four outputs hold 12 OZRA, so 12 OZRA and one unit fails; with the 5 reserved only 7 are
    // left for a request of 8. The overflow case asks for a single unit that either output could
    // pay, yet it is refused, because the whole available balance is added up.
    for (const Case& c : cases) {
        const auto selection = wallet_->select_inputs(*c.state, c.reserved, c.amount, MAX_TRANSFER_INPUTS, "This transfer");
        ASSERT_FALSE(selection) << c.name;
        EXPECT_EQ(selection.error().to_string(), c.message) << c.name;
    }
}

TEST_F(Selection, OverLimitMessageNamesWhatTheLargestAllowedHold) {
    // 200 outputs of 0.01 OZRA and a ticket of 1.5 OZRA.
    const ConsensusState small = many(200, COIN / 100);
    // The 200 outputs hold 2 OZRA, so the balance would cover the 1.5. It is the count that
    // refuses: 150 inputs would be needed and 115 are allowed.
    const auto ticket = wallet_->select_inputs(small, {}, 150'000'000, MAX_TICKET_INPUTS, "This ticket");
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error().to_string(),
              "This ticket needs more than 115 wallet outputs, the most one can spend. The largest 115 hold 1.15 OZRA: "
              "use a smaller amount, or let continuous Ledger mining consolidate small outputs first");
    // 115 of them are enough for 1.15 OZRA.
    const auto fits = wallet_->select_inputs(small, {}, 115'000'000, MAX_TICKET_INPUTS, "This ticket");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->inputs.size(), 115u);

    // A transfer whose 3,662 largest outputs hold 12.5 OZRA.
    std::vector<ExtraOutput> extra;
    // The large output and 3,661 single units make exactly 1'250'000'000, the 12.5 OZRA of the
    // message.
    extra.push_back({0xff, 0, owner_for(0), 1'250'000'000 - 3661});
    // One unit output more than the limit can use is added, so all 3,663 together hold
    // 1'250'000'001, just the amount asked for below. The request is thus covered by the balance
    // and fails by one input. Id bytes stay below 200 and cannot collide with the 0xff above.
    for (std::uint32_t i = 0; i < 3662; ++i) extra.push_back({static_cast<std::uint8_t>(i % 200), i / 200, owner_for(i + 1), 1});
    const ConsensusState spread = with_outputs(*tip_, extra);
    const auto transfer = wallet_->select_inputs(spread, {}, 1'250'000'001, MAX_TRANSFER_INPUTS, "This transfer");
    ASSERT_FALSE(transfer);
    EXPECT_EQ(transfer.error().to_string(),
              "This transfer needs more than 3662 wallet outputs, the most one can spend. The largest 3662 hold 12.5 OZRA: "
              "use a smaller amount, or let continuous Ledger mining consolidate small outputs first");
}

// The consolidating rule first tries to pay without the largest output. In the first case the
// others hold only 6 of the 50, so the 100 is spent; the 1 and 2 are swept in with it and the 3 is
// left. In the second the others hold 60, so the 40 stays.
TEST_F(Selection, ConsolidatingLeavesTheLargestWhenTheOthersPay) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::uint64_t>> outputs;
        std::uint64_t amount;
        std::vector<std::uint64_t> values_by_outpoint;  // what is taken, in outpoint order
    };
    // Id bytes run against the values, so outpoint order differs from value order.
    const Case cases[] = {
        {"the 100 cannot stay", {{0x04, 1}, {0x03, 2}, {0x02, 3}, {0x01, 100}}, 50, {100, 2, 1}},
        {"the 40 stays", {{0x04, 10}, {0x03, 20}, {0x02, 30}, {0x01, 40}}, 50, {30, 20, 10}},
        {"a single output", {{0x01, 70}}, 50, {70}},
        {"all three needed", {{0x03, 10}, {0x02, 20}, {0x01, 30}}, 55, {30, 20, 10}},
        {"exactly all", {{0x01, 10}, {0x02, 20}, {0x03, 30}}, 60, {10, 20, 30}},
    };
    // The inputs come back in outpoint order, whatever order they were picked in. In the first
    // case that puts the 100 at 0x01 first, then the 2 at 0x03 and the 1 at 0x04.
    for (const Case& c : cases) {
        const ConsensusState state = state_with(c.outputs);
        const auto selection = wallet_->select_consolidating_inputs(state, {}, c.amount);
        ASSERT_TRUE(selection) << c.name << ": " << selection.error().to_string();
        EXPECT_EQ(input_values(state, *selection), c.values_by_outpoint) << c.name;
        EXPECT_EQ(selection->total, std::accumulate(c.values_by_outpoint.begin(), c.values_by_outpoint.end(), std::uint64_t{0}))
            << c.name;
    }
}

TEST_F(Selection, ConsolidatingFillsFreePlacesWithTheSmallestUpTo32) {
    // 50 outputs of 1 .. 50 units, amount 100: the 32 just below the 50 pay,
    // so the 50 stays; 49, 48 and 47 are taken from the top (97, then 144),
    // then the 29 smallest fill the remaining places.
    std::vector<std::pair<std::uint8_t, std::uint64_t>> outputs;
    // The id byte equals the value, so here outpoint order is value order and the expected lists
    // can be written in rising order.
    for (std::uint8_t v = 1; v <= 50; ++v) outputs.push_back({static_cast<std::uint8_t>(v), v});
    const ConsensusState state = state_with(outputs);
    const auto selection = wallet_->select_consolidating_inputs(state, {}, 100);
    ASSERT_TRUE(selection);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t v = 1; v <= 29; ++v) expected.push_back(v);
    expected.insert(expected.end(), {47, 48, 49});
    EXPECT_EQ(input_values(state, *selection), expected);
    // The total counts the swept-in outputs too: 435 + 144 = 579 for a request of 100. The surplus
    // is for the caller to return as change.
    EXPECT_EQ(selection->total, 29u * 30u / 2u + 47 + 48 + 49);

    // A reserved output is never taken: with the 49 reserved the 50 is the
    // largest and stays, and 48, 47 and 46 pay.
    const auto reserved = wallet_->select_consolidating_inputs(state, {extra_outpoint(49)}, 100);
    // 48 and 47 make only 95, so the 46 is needed as well. That is again three from the top, which
    // leaves the same 29 places for the smallest.
    ASSERT_TRUE(reserved);
    std::vector<std::uint64_t> expected_reserved;
    for (std::uint64_t v = 1; v <= 29; ++v) expected_reserved.push_back(v);
    expected_reserved.insert(expected_reserved.end(), {46, 47, 48});
    EXPECT_EQ(input_values(state, *reserved), expected_reserved);
}

TEST_F(Selection, ConsolidatingRefusals) {
    // The 40 OZRA cover a request of 33, but with equal outputs that takes 33 inputs, one over the
    // limit of 32. Too many inputs and too small a balance have separate messages.
    const ConsensusState forty = many(40, COIN);
    const auto too_many = wallet_->select_consolidating_inputs(forty, {}, 33 * COIN);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().to_string(), "automatic Ledger ticket needs more than 32 inputs");
    // 32 of them pay 32 OZRA.
    const auto fits = wallet_->select_consolidating_inputs(forty, {}, 32 * COIN);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->inputs.size(), 32u);

    const auto none = wallet_->select_consolidating_inputs(*tip_, {}, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "insufficient available balance");
    // The two outputs hold 30, one unit less than the request.
    const auto short_by_one = wallet_->select_consolidating_inputs(state_with({{1, 10}, {2, 20}}), {}, 31);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().to_string(), "insufficient available balance");
    const std::uint64_t half = std::uint64_t{1} << 63;
    const auto overflow = wallet_->select_consolidating_inputs(state_with({{1, half}, {2, half}}), {}, 1);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().to_string(), "balance overflow");
}

// The budget is the sum of the 32 largest free outputs less the fee given as the last argument. An
// empty wallet gives 0 here, where selection would report an error.
TEST_F(Selection, MaximumConsolidatingBudgetSumsThe32Largest) {
    EXPECT_EQ(wallet_->maximum_consolidating_ticket_budget(*tip_, {}, 1).value(), 0u);
    std::vector<std::pair<std::uint8_t, std::uint64_t>> outputs;
    for (std::uint8_t v = 1; v <= 40; ++v) outputs.push_back({v, v * COIN});
    const ConsensusState state = state_with(outputs);
    // 9 + ... + 40 OZRA = 820 - 36.
    EXPECT_EQ(wallet_->maximum_consolidating_ticket_budget(state, {}, 1).value(), 784 * COIN - 1);
    // The reserved 40 gives way to the 8.
    EXPECT_EQ(wallet_->maximum_consolidating_ticket_budget(state, {extra_outpoint(40)}, 0).value(), 752 * COIN);
    // A fee above the 784 OZRA gives 0 and does not wrap below zero.
    EXPECT_EQ(wallet_->maximum_consolidating_ticket_budget(state, {}, 785 * COIN).value(), 0u);
    const std::uint64_t half = std::uint64_t{1} << 63;
    const auto overflow = wallet_->maximum_consolidating_ticket_budget(state_with({{1, half}, {2, half}}), {}, 1);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().to_string(), "balance overflow");
}

TEST(TransferLimitFromValues, CountsAtMost3662LargestAndSaturates) {
    EXPECT_EQ(TransferLimit::from_values({}), std::nullopt);
    std::vector<std::uint64_t> values;
    for (std::uint64_t v = 1; v <= 4000; ++v) values.push_back(v);
    // The swap puts 4000 first and 1 last, so the input is in neither rising nor falling order and
    // the function has to find the largest itself.
    std::swap(values[0], values[3999]);
    // The 3,662 largest are 339 .. 4000.
    EXPECT_EQ(TransferLimit::from_values(values), (TransferLimit{3662, (339 + 4000) * 3662 / 2}));
    const std::uint64_t three[] = {5, 1, 7};
    EXPECT_EQ(TransferLimit::from_values(three), (TransferLimit{3, 13}));
    // The sum would wrap to 1; the limit stays at the 64-bit maximum instead. Selection differs
    // here: it refuses an overflowing balance.
    const std::uint64_t huge[] = {std::numeric_limits<std::uint64_t>::max(), 2};
    EXPECT_EQ(TransferLimit::from_values(huge), (TransferLimit{2, std::numeric_limits<std::uint64_t>::max()}));
}

}  // namespace
}  // namespace ozra::app::wallet_commands::test
