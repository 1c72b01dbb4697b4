/*
 * Checks the order, paging and JSON form of a wallet's outputs, and the keys of its activity and
 * mining views. sort_for_spending runs first and utxo_page then cuts a slice from the sorted list,
 * so offsets mean positions in spending order. Each slice also reports the full total and the
 * offset of the next page, which is empty at the end.
 */
#include "app/explorer/wallet_views.hpp"
#include "base/hex.hpp"
#include "json/record.hpp"
#include "support/filled.hpp"

namespace ozra::app::explorer {
namespace {

using consensus::OutPoint;
using consensus::Output;
using ozra::test::filled;

// Makes count distinct outputs. The id byte repeats after 256, but the index i keeps each outpoint
// unique, and the values 1,000 + i all differ.
std::vector<OwnedOutput> outputs(std::size_t count) {
    std::vector<OwnedOutput> out;
    for (std::size_t i = 0; i < count; ++i)
        out.emplace_back(OutPoint{filled(static_cast<std::uint8_t>(i % 256)), static_cast<std::uint32_t>(i)},
                         Output{filled(0x01), 1'000 + i});
    sort_for_spending(out);
    return out;
}

TEST(UtxoPage, PagesAndClampsTheLimit) {
    struct Case {
        std::size_t total;
        std::uint64_t offset;
        std::uint64_t limit;
        std::size_t shown;
        std::optional<std::uint64_t> next;
    };
    // A limit of 0 is raised to 1 and 5,000 is cut to 1,000; the default is 200. An offset past
    // the end, 451 of 450, shows nothing and has no next page. With 250 + 200 = 450 there is no
    // next offset either, so a client does not fetch an empty page.
    const Case cases[] = {
        {450, 0, DEFAULT_UTXO_PAGE, 200, 200}, {450, 200, DEFAULT_UTXO_PAGE, 200, 400},
        {450, 400, DEFAULT_UTXO_PAGE, 50, std::nullopt}, {450, 0, 0, 1, 1},
        {1'500, 0, 5'000, 1'000, 1'000}, {450, 451, 200, 0, std::nullopt},
        {450, 250, 200, 200, std::nullopt},  // ends exactly at the total
    };
    for (const Case& c : cases) {
        const WalletUtxosPage page = utxo_page(outputs(c.total), {}, c.offset, c.limit);
        // The total is that of the whole list, even when the offset lies beyond it.
        EXPECT_EQ(page.total, c.total);
        EXPECT_EQ(page.utxos.size(), c.shown) << c.offset << "/" << c.limit;
        EXPECT_EQ(page.next_offset, c.next) << c.offset << "/" << c.limit;
    }
}

TEST(UtxoPage, SpendingOrderAndReservedOutputs) {
    // Three outputs share the value 5, so their order depends on the tie-breaks alone.
    std::vector<OwnedOutput> list{
        {OutPoint{filled(0x02), 0}, Output{filled(0x01), 5}}, {OutPoint{filled(0x01), 3}, Output{filled(0x01), 5}},
        {OutPoint{filled(0x01), 1}, Output{filled(0x01), 5}}, {OutPoint{filled(0x09), 0}, Output{filled(0x01), 9}}};
    sort_for_spending(list);
    const WalletUtxosPage page = utxo_page(list, {OutPoint{filled(0x01), 3}}, 0, 200);
    // Larger values come first, then lower transaction ids, then lower output indexes. The
    // reserved output keeps its place and is only marked.
    EXPECT_EQ(page.utxos, (std::vector<PublicWalletUtxo>{{filled(0x09), 0, 9, false},
                                                          {filled(0x01), 1, 5, false},
                                                          {filled(0x01), 3, 5, true},
                                                          {filled(0x02), 0, 5, false}}));
    // Offset 3 with limit 1 takes the last of the four outputs, so next_offset is null although
    // the page is full.
    WalletUtxosView view{filled(0xaa), filled(0xbb), utxo_page(list, {}, 3, 1)};
    EXPECT_EQ(json::to_json(view), "{\"public_key\":\"" + hex(filled(0xaa)) + "\",\"tip_hash\":\"" + hex(filled(0xbb)) +
                                       "\",\"total\":4,\"utxos\":[{\"transaction_id\":\"" + hex(filled(0x02)) +
                                       "\",\"output_index\":0,\"value\":5,\"reserved\":false}],\"next_offset\":null}");
}

TEST(WalletViewsJson, ActivityAndMiningSummaryKeys) {
    // Empty lists are written as [] and an absent height as null; no key is left out.
    WalletActivityView activity{filled(0xaa), filled(0xbb), {}, {}};
    EXPECT_EQ(json::to_json(activity), "{\"public_key\":\"" + hex(filled(0xaa)) + "\",\"tip_hash\":\"" +
                                           hex(filled(0xbb)) +
                                           "\",\"scanned_heartbeats\":0,\"pending\":[],\"confirmed\":[],"
                                           "\"next_before_height\":null}");
    // The nested summary is written flat, with its members beside public_key and window.
    WalletMiningSummaryView summary{filled(0xaa), PublicStatsWindow::all, {}};
    // Just two members are set. The others show their defaults: null for the optional bounds and 0
    // for the counters.
    summary.summary.from_height = 1;
    summary.summary.ticket_fees = 9;
    EXPECT_EQ(json::to_json(summary), "{\"public_key\":\"" + hex(filled(0xaa)) +
                                          "\",\"window\":\"all\",\"from_height\":1,\"to_height\":null,"
                                          "\"from_timestamp\":null,\"to_timestamp\":null,\"heartbeats\":0,"
                                          "\"ledger_blocks\":0,\"heartbeat_blocks\":0,\"heartbeat_rewards\":0,"
                                          "\"ledger_wins\":0,\"ledger_rewards\":0,\"tickets\":0,\"ticket_budget\":0,"
                                          "\"ticket_fees\":9}");
}

}  // namespace
}  // namespace ozra::app::explorer
