/*
 * Checks how an address's outputs are cut into pages and summed. utxo_page turns a requested
 * offset and an output count into a start, an end and a flag for more to come. address_funds takes
 * the outputs, the reserved outpoints and optionally such a page; its sums cover all outputs,
 * while the page only selects which are listed. The tests build outputs whose values follow from
 * their index, so that sums and flags can be worked out independently.
 */
#include "app/public_api/wallet_funds.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <vector>

namespace ozra::app::public_api {
namespace {

using consensus::OutPoint;
using consensus::Output;
using Owned = std::vector<std::pair<OutPoint, Output>>;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Output j is worth j + 1 units, in outpoint order.
Owned synthetic_outputs(std::size_t count) {
    Owned owned;
    for (std::size_t j = 0; j < count; ++j) {
        Hash32 id{};
        id[0] = static_cast<std::uint8_t>(j >> 8);
        id[1] = static_cast<std::uint8_t>(j);
        owned.emplace_back(OutPoint{id, static_cast<std::uint32_t>(j % 3)}, Output{Hash32{}, j + 1});
    }
    return owned;
}

TEST(UtxoPage, BoundsAndTheNextOffset) {
    struct Case {
        std::uint64_t offset;
        std::size_t count;
        UtxoPage page;
    };
    // A page holds at most 1000 outputs, and the flag is true only if some remain after its end:
    // 1500 of 2500 ends exactly at the count, so it is false. An offset beyond the count is moved
    // back to it, giving an empty page; with U64_MAX, adding 1000 to the raw offset would wrap.
    const Case cases[] = {
        {0, 2500, {0, 1000, true}},
        {1000, 2500, {1000, 2000, true}},
        {1500, 2500, {1500, 2500, false}},
        {2000, 2500, {2000, 2500, false}},
        {2500, 2500, {2500, 2500, false}},
        {2501, 2500, {2500, 2500, false}},
        {U64_MAX, 2500, {2500, 2500, false}},
        {0, 1000, {0, 1000, false}},
        {0, 1001, {0, 1000, true}},
        {0, 0, {0, 0, false}},
        {U64_MAX, 0, {0, 0, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utxo_page(c.offset, c.count), c.page) << c.offset << " of " << c.count;
    }
}

TEST(AddressFunds, BalanceCoversEveryOutputWhateverThePage) {
    const Owned owned = synthetic_outputs(2500);
    // The reserved outputs fall one to each page: 3 in the first, 1999 as the last of the second
    // and 2400 in the third. Every non-empty page thus has a flag to get right, while all three
    // values leave the spendable sum whichever page is asked for.
    const std::vector<OutPoint> reserved = {owned[3].first, owned[1999].first, owned[2400].first};
    // 1 + 2 + ... + 2500, less the three reserved values 4, 2000 and 2401.
    const std::uint64_t balance = 2500ULL * 2501 / 2;
    const std::uint64_t spendable = balance - 4 - 2000 - 2401;
    // The last offset gives an empty page, for which both sums must still be complete.
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{2000}, U64_MAX}) {
        const UtxoPage page = utxo_page(offset, owned.size());
        auto funds = address_funds(owned, reserved, page);
        ASSERT_TRUE(funds);
        EXPECT_EQ(funds->balance, balance);
        EXPECT_EQ(funds->spendable_balance, spendable);
        EXPECT_EQ(funds->utxo_count, 2500u);
        ASSERT_EQ(funds->page.size(), page.end - page.start);
        for (std::size_t k = 0; k < funds->page.size(); ++k) {
            // Position k on the page is output start + k of the full list, so a page that is
            // listed from the wrong place shows up in the id, the index and the value.
            const std::size_t j = page.start + k;
            EXPECT_EQ(funds->page[k].transaction_id, owned[j].first.transaction_id);
            EXPECT_EQ(funds->page[k].output_index, owned[j].first.output_index);
            EXPECT_EQ(funds->page[k].value, j + 1);
            EXPECT_EQ(funds->page[k].reserved, j == 3 || j == 1999 || j == 2400) << j;
        }
    }
    // The summaries take no page.
    auto summary = address_funds(owned, reserved);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->page.empty());
    EXPECT_EQ(summary->spendable_balance, spendable);
}

TEST(AddressFunds, ReservedFlagsWhateverTheOrderOfTheOutputs) {
    // Outputs 0..5 worth 1..6; reserved: 1, 4 and one outpoint the address does not own.
    const Owned ascending = synthetic_outputs(6);
    Hash32 foreign{};
    foreign.fill(0xee);
    // The foreign outpoint matches none of the outputs, so it must neither set a flag nor reduce a
    // sum.
    const std::vector<OutPoint> reserved = {ascending[1].first, ascending[4].first, OutPoint{foreign, 0}};
    // Only the order of the outputs changes; the reserved list stays ascending. The fourth order
    // repeats outputs, and both copies must be flagged, leaving 0 spendable; the first three each
    // leave 1 + 3 + 4 + 6 = 14. The last has no outputs at all.
    const std::vector<std::vector<std::size_t>> orders = {
        {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {4, 0, 5, 1, 3, 2}, {1, 1, 4, 4}, {}};
    for (const auto& order : orders) {
        Owned owned;
        std::uint64_t spendable = 0;
        std::vector<bool> expected;
        for (const std::size_t j : order) {
            owned.push_back(ascending[j]);
            expected.push_back(j == 1 || j == 4);
            if (!expected.back()) spendable += j + 1;
        }
        auto funds = address_funds(owned, reserved, utxo_page(0, owned.size()));
        ASSERT_TRUE(funds);
        EXPECT_EQ(funds->spendable_balance, spendable);
        ASSERT_EQ(funds->page.size(), owned.size());
        for (std::size_t k = 0; k < owned.size(); ++k) EXPECT_EQ(funds->page[k].reserved, expected[k]) << k;
    }
}

TEST(AddressFunds, AnOverflowInEitherSumIsRefused) {
    // The values add up to U64_MAX + 1, one more than fits. Only the first output is unreserved,
    // so the spendable sum alone would be U64_MAX - 1.
    Owned owned = synthetic_outputs(3);
    owned[0].second.value = U64_MAX - 1;
    owned[1].second.value = 1;
    owned[2].second.value = 1;
    // Balance overflows, spendable would not (outputs 1 and 2 reserved).
    const std::vector<OutPoint> reserved = {owned[1].first, owned[2].first};
    auto both = address_funds(owned, reserved);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "wallet balance overflow");
    // Exactly the largest value fits.
    owned.pop_back();
    // Without the third output the sum is U64_MAX - 1 + 1, which just fits. Nothing is reserved
    // now, so the spendable sum reaches the same limit.
    auto fits = address_funds(owned, std::span<const OutPoint>{});
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->balance, U64_MAX);
    EXPECT_EQ(fits->spendable_balance, U64_MAX);
}

}  // namespace
}  // namespace ozra::app::public_api
