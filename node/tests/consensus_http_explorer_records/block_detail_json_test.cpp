/*
 * Pins the exact JSON text that block_detail_json writes for a block detail view and checks that
 * json::parse accepts it back. One test writes a nearly empty view, one writes a view with its
 * nested parts filled and then parses the result for comparison with the original, and one parses
 * hand-written text with keys left out or added. The written text is compared as a whole string,
 * so key order, spacing and the choice between null and an empty value are all held fixed.
 */
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"

namespace ozra::adapters::consensus_http::explorer_records {
namespace {

// Sixty-four characters is the length of a 32-byte hash in hex; varying the character makes a
// misplaced hash easy to spot in a failed comparison.
std::string h(char c) { return std::string(64, c); }

// Unset optionals come out as null and empty vectors as [], instead of the key being dropped, so
// the set of keys does not depend on what the block contains.
TEST(BlockDetailJson, WritesEveryKeyInOrderWithNullsAndEmptyLists) {
    BlockDetailView plain;
    plain.block_hash = h('a');
    plain.height = 7;
    plain.rewards.heartbeat = {5, 1, 2, 2};
    EXPECT_EQ(block_detail_json(plain),
              "{\"block_hash\":\"" + h('a') +
                  "\",\"height\":7,\"rewards\":{\"heartbeat\":{\"total\":5,\"ledger_transaction_fees\":1,"
                  "\"ticket_inclusion_fees\":2,\"expenditure\":2},\"ledger\":null},\"tickets\":[],\"ledger\":null,"
                  "\"reward_split\":[]}");
}

TEST(BlockDetailJson, WritesNestedTicketsLedgerBlockAndSplit) {
    BlockInputView known{h('1'), 3, h('2'), "0a0b", 900, h('3'), std::nullopt, std::nullopt};
    BlockInputView claim{h('4'), 0, h('5'), "", std::nullopt, h('6'), "claim", h('7')};

    BlockDetailView view;
    view.block_hash = h('b');
    // The largest 64-bit unsigned value must keep all its digits in both directions; passing it
    // through a double would round it.
    view.height = 18446744073709551615ull;
    view.rewards.heartbeat = {0, 0, 0, 0};
    // A reward object full of zeros is still written as an object, because null is reserved for an
    // absent ledger reward.
    view.rewards.ledger = LedgerRewardView{0, 0, 0};
    // The two tickets cover opposite cases: a null fee with one input and no change, then a fee of
    // 0 with no inputs and a change output. Values are matched to members by position, so
    // reordering members of the same type would shift them without a compile error.
    view.tickets.push_back(TicketPurchaseView{h('c'), 3, 1000, 10, 19, std::nullopt, h('d'), h('e'), h('f'),
                                              {known}, std::nullopt});
    view.tickets.push_back(TicketPurchaseView{h('c'), 3, 1, 1, 10, 0, h('d'), h('e'), h('f'), {},
                                              BlockOutputView{h('9'), 12}});
    // The fee of 3 is divided as 1 for heartbeat_miner and 2 for ledger_winner, whose missing
    // owner must be written as null beside a real value.
    LedgerTransactionView tx{h('8'), 2, {claim}, {BlockOutputView{h('9'), 4}}, 4, 3,
                             FeeSplitView{{1, h('d')}, {2, std::nullopt}}};
    LedgerTransactionView unknown{h('0'), 3, {}, {}, 0, std::nullopt, std::nullopt};
    view.ledger = LedgerBlockView{h('a'), std::nullopt, false, h('b'), h('c'), 4, 2, {tx, unknown}};
    view.reward_split = {RewardShareView{h('e'), 2500}, RewardShareView{h('f'), 0}};

    // Held in its own string because it is checked twice: nested inside the first ticket and alone
    // through json::to_json.
    const std::string known_text = "{\"transaction_id\":\"" + h('1') + "\",\"output_index\":3,\"public_key\":\"" +
                                   h('2') + "\",\"signature\":\"0a0b\",\"value\":900,\"owner\":\"" + h('3') +
                                   "\",\"htlc_branch\":null,\"preimage\":null}";
    // An empty signature is written as "" while an unknown value is written as null, so the two
    // stay distinguishable.
    const std::string claim_text = "{\"transaction_id\":\"" + h('4') + "\",\"output_index\":0,\"public_key\":\"" +
                                   h('5') + "\",\"signature\":\"\",\"value\":null,\"owner\":\"" + h('6') +
                                   "\",\"htlc_branch\":\"claim\",\"preimage\":\"" + h('7') + "\"}";
    const std::string expected =
        "{\"block_hash\":\"" + h('b') +
        "\",\"height\":18446744073709551615,\"rewards\":{\"heartbeat\":{\"total\":0,\"ledger_transaction_fees\":0,"
        "\"ticket_inclusion_fees\":0,\"expenditure\":0},\"ledger\":{\"total\":0,\"subsidy\":0,"
        "\"ledger_transaction_fees\":0}},\"tickets\":[{\"id\":\"" + h('c') +
        "\",\"version\":3,\"budget\":1000,\"duration\":10,\"lifecycle_heartbeats\":19,\"fee\":null,"
        "\"fee_recipient\":\"" + h('d') + "\",\"mining_public_key\":\"" + h('e') + "\",\"lottery_seed\":\"" + h('f') +
        "\",\"inputs\":[" + known_text + "],\"change\":null},{\"id\":\"" + h('c') +
        "\",\"version\":3,\"budget\":1,\"duration\":1,\"lifecycle_heartbeats\":10,\"fee\":0,\"fee_recipient\":\"" +
        h('d') + "\",\"mining_public_key\":\"" + h('e') + "\",\"lottery_seed\":\"" + h('f') +
        "\",\"inputs\":[],\"change\":{\"owner\":\"" + h('9') + "\",\"value\":12}}],\"ledger\":{\"candidate_hash\":\"" +
        h('a') + "\",\"candidate_signature\":null,\"deadline_fallback\":false,\"winning_ticket_id\":\"" + h('b') +
        "\",\"lottery_heartbeat\":\"" + h('c') + "\",\"lottery_height\":4,\"slot\":2,\"transactions\":[{\"id\":\"" +
        h('8') + "\",\"version\":2,\"inputs\":[" + claim_text + "],\"outputs\":[{\"owner\":\"" + h('9') +
        "\",\"value\":4}],\"total_output\":4,\"fee\":3,\"fee_split\":{\"heartbeat_miner\":{\"value\":1,\"owner\":\"" +
        h('d') + "\"},\"ledger_winner\":{\"value\":2,\"owner\":null}}},{\"id\":\"" + h('0') +
        "\",\"version\":3,\"inputs\":[],\"outputs\":[],\"total_output\":0,\"fee\":null,\"fee_split\":null}]},"
        "\"reward_split\":[{\"address\":\"" + h('e') + "\",\"basis_points\":2500},{\"address\":\"" + h('f') +
        "\",\"basis_points\":0}]}";
    EXPECT_EQ(block_detail_json(view), expected);
    EXPECT_EQ(json::to_json(known), known_text);

    // Equality with the original view shows that nulls return as nullopt and that no field is lost
    // or swapped on the way.
    auto read_back = json::parse<BlockDetailView>(expected);
    ASSERT_TRUE(read_back) << read_back.error().to_string();
    EXPECT_EQ(*read_back, view);
}

TEST(BlockDetailJson, ReadersAcceptALeftOutSplitAndOptionalKeysAndSkipUnknownOnes) {
    // Here "extra" is unknown to the view, while both "ledger" keys and "reward_split" are absent.
    // Parsing must still succeed, giving nullopt for the optionals and an empty list for the
    // split.
    const std::string stored = "{\"block_hash\":\"" + h('a') +
                               "\",\"height\":1,\"extra\":[1,2],\"rewards\":{\"heartbeat\":{\"total\":0,"
                               "\"ledger_transaction_fees\":0,\"ticket_inclusion_fees\":0,\"expenditure\":0}},"
                               "\"tickets\":[]}";
    auto view = json::parse<BlockDetailView>(stored);
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_TRUE(view->reward_split.empty());
    EXPECT_EQ(view->ledger, std::nullopt);
    EXPECT_EQ(view->rewards.ledger, std::nullopt);

    // Leaving out "rewards" is an error, unlike the keys above, and the message has to name the
    // missing key.
    auto missing = json::parse<BlockDetailView>("{\"block_hash\":\"" + h('a') + "\",\"height\":1,\"tickets\":[]}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `rewards`");
}

}  // namespace
}  // namespace ozra::adapters::consensus_http::explorer_records
