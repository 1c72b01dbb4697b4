/*
 * Checks how a block's rewards are broken down into the inputs that fund them and the outputs that
 * pay them. itemised_inputs is tested by itself first, then reward_breakdown on hand-built details
 * from detail_of, where single amounts can be set freely. A JSON test pins the written form of
 * null owners and empty lists. The last test replays the fixture chain and looks up each named
 * output in the state after its block, which ties the derived transaction ids and indexes to what
 * the chain really created.
 */
#include <limits>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "app/explorer/reward_breakdown.hpp"
#include "app/explorer/view_json.hpp"
#include "base/hex.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "json/record.hpp"
#include "support/chain_fixture.hpp"
#include "support/filled.hpp"

namespace ozra::app::explorer {
namespace {

namespace views = adapters::consensus_http::explorer_records;
using ozra::test::filled;

// The first number of the pair is the heartbeat miner's share and the second the Ledger winner's.
// Without a pair the transaction has no fee split at all, which is not the same as a split of
// zeros.
views::LedgerTransactionView tx_with_split(std::string id, std::optional<std::pair<std::uint64_t, std::uint64_t>> split) {
    views::LedgerTransactionView tx;
    tx.id = std::move(id);
    if (split) tx.fee_split = views::FeeSplitView{{split->first, std::nullopt}, {split->second, std::nullopt}};
    return tx;
}

// Passed to itemised_inputs to pick which side of each split is summed; here it is the first
// number of each pair.
const views::FeeShareView& miner_share(const views::FeeSplitView& split) { return split.heartbeat_miner; }

TEST(ItemisedInputs, ItemisesOnlyWhenTheSharesAddUpToTheTotal) {
    using Input = RewardInputView;
    struct Case {
        std::string name;
        std::vector<views::LedgerTransactionView> transactions;
        std::uint64_t total;
        std::vector<Input> expected;
    };
    // The shares must add up exactly to the total, as 3 + 4 = 7 does, or one input without an id
    // carries the whole total. A zero share adds no input, and neither does a zero total.
    // UINT64_MAX + 2 would wrap to 1, so the case with total 1 shows that a wrapped sum is not
    // taken as a match.
    const std::vector<Case> cases = {
        {"shares add up",
         {tx_with_split("aa", {{3, 3}}), tx_with_split("bb", {{4, 5}})},
         7,
         {{"ledger_fee_share", "aa", 3}, {"ledger_fee_share", "bb", 4}}},
        {"shares fall short", {tx_with_split("aa", {{3, 3}}), tx_with_split("bb", {{4, 5}})}, 8, {{"ledger_fee_share", std::nullopt, 8}}},
        {"zero share and null split give nothing",
         {tx_with_split("aa", {{0, 1}}), tx_with_split("bb", std::nullopt), tx_with_split("cc", {{2, 2}})},
         2,
         {{"ledger_fee_share", "cc", 2}}},
        {"nothing at all", {tx_with_split("aa", {{0, 1}}), tx_with_split("bb", std::nullopt)}, 0, {}},
        {"no shares but a total", {tx_with_split("aa", std::nullopt)}, 5, {{"ledger_fee_share", std::nullopt, 5}}},
        {"overflowing shares count as a mismatch",
         {tx_with_split("aa", {{UINT64_MAX, 0}}), tx_with_split("bb", {{2, 0}})},
         1,
         {{"ledger_fee_share", std::nullopt, 1}}},
        {"overflowing shares never itemise, even at a wrapped total",
         {tx_with_split("aa", {{UINT64_MAX, 0}}), tx_with_split("bb", {{2, 0}})},
         0,
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(itemised_inputs(c.transactions, miner_share, c.total), c.expected) << c.name;
}

// A block paying the Heartbeat reward `heartbeat` and, when given, a Ledger reward.
views::BlockDetailView detail_of(views::HeartbeatRewardView heartbeat, std::optional<views::LedgerRewardView> ledger) {
    views::BlockDetailView detail;
    detail.block_hash = hex(filled(0xb0));
    detail.height = 42;
    // The heartbeat amounts are given in the order total, Ledger fee share, inclusion fees,
    // expenditure; the Ledger amounts in the order total, subsidy, fee share. The totals are
    // passed in and not computed here, so each test must keep them equal to their parts.
    detail.rewards.heartbeat = heartbeat;
    detail.rewards.ledger = ledger;
    // The Ledger section exists only together with a Ledger reward. Both values are full 32-byte
    // hex, since reward_breakdown refuses other forms.
    if (ledger) {
        detail.ledger.emplace();
        detail.ledger->candidate_hash = hex(filled(0xc0));
        detail.ledger->winning_ticket_id = hex(filled(0xc1));
    }
    return detail;
}

TEST(RewardBreakdown, ABlockWithoutRewardsHasTheMinerAsOwnerAndNothingElse) {
    const Hash32 miner = filled(0x11);
    // The heartbeat part is present even when its total is 0, with the owner derived from the
    // miner's key, while a missing Ledger reward is written as null.
    auto breakdown = reward_breakdown(detail_of({}, std::nullopt), filled(0x22), miner, std::nullopt);
    ASSERT_TRUE(breakdown) << breakdown.error().chain();
    EXPECT_EQ(json::to_json(*breakdown),
              "{\"block_hash\":\"" + hex(filled(0xb0)) + "\",\"height\":42,\"heartbeat\":{\"total\":0,\"owner\":\"" +
                  hex(consensus::key_address(miner)) + "\",\"inputs\":[],\"outputs\":[]},\"ledger\":null}");
}

TEST(RewardBreakdown, SplitsTheHeartbeatPayoutByTheRewardSplit) {
    const Hash32 miner = filled(0x11);
    views::BlockDetailView detail = detail_of({10'000, 0, 0, 10'000}, std::nullopt);
    // Shares are parts of 10'000: 10'000 * 2'500 / 10'000 = 2'500 goes to the split address, and
    // the miner gets the remaining 7'500.
    detail.reward_split = {{hex(filled(0x33)), 2'500}};
    auto breakdown = reward_breakdown(detail, filled(0x22), miner, std::nullopt);
    ASSERT_TRUE(breakdown) << breakdown.error().chain();
    const auto& outputs = breakdown->heartbeat.outputs;
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].source, "heartbeat_payout");
    EXPECT_EQ(outputs[0].output_index, 0u);
    EXPECT_EQ(outputs[0].owner, hex(filled(0x33)));
    EXPECT_EQ(outputs[0].value, 2'500u);
    EXPECT_EQ(outputs[1].output_index, 1u);
    EXPECT_EQ(outputs[1].owner, hex(consensus::key_address(miner)));
    EXPECT_EQ(outputs[1].value, 7'500u);
    // Both outputs belong to one payout transaction and differ only in their index.
    EXPECT_EQ(outputs[0].transaction_id, outputs[1].transaction_id);
    EXPECT_EQ(breakdown->heartbeat.inputs, (std::vector<RewardInputView>{{"expenditure", std::nullopt, 10'000}}));

    // A share that rounds to 0 leaves a gap: the miner keeps the index after the split entries.
    detail.rewards.heartbeat = {3, 0, 0, 3};
    // 3 * 2'500 / 10'000 is 0.75 and rounds down to 0, so the split entry has no output. The miner
    // gets all 3, still at index 1, because an index follows the position in the split and not the
    // number of outputs made.
    breakdown = reward_breakdown(detail, filled(0x22), miner, std::nullopt);
    ASSERT_TRUE(breakdown);
    ASSERT_EQ(breakdown->heartbeat.outputs.size(), 1u);
    EXPECT_EQ(breakdown->heartbeat.outputs[0].output_index, 1u);
    EXPECT_EQ(breakdown->heartbeat.outputs[0].value, 3u);
}

TEST(RewardBreakdown, LedgerOutputsKeepTheirIndexesWithoutASubsidy) {
    // The whole Heartbeat reward of 2 and the whole Ledger reward of 5 come from fees, matching
    // the split {2, 5} below, so both sides can be itemised by transaction id.
    views::BlockDetailView detail = detail_of({2, 2, 0, 0}, views::LedgerRewardView{5, 0, 5});
    detail.ledger->transactions = {tx_with_split(hex(filled(0xd1)), {{2, 5}})};
    const std::optional<std::string> owner = hex(filled(0x44));
    auto breakdown = reward_breakdown(detail, filled(0x22), filled(0x11), owner);
    ASSERT_TRUE(breakdown) << breakdown.error().chain();
    ASSERT_TRUE(breakdown->ledger);
    EXPECT_EQ(breakdown->ledger->total, 5u);
    EXPECT_EQ(breakdown->ledger->owner, owner);
    EXPECT_EQ(breakdown->ledger->inputs, (std::vector<RewardInputView>{{"ledger_fee_share", hex(filled(0xd1)), 5}}));
    ASSERT_EQ(breakdown->ledger->outputs.size(), 1u);
    EXPECT_EQ(breakdown->ledger->outputs[0].source, "ledger_fee_share");
    // Index 0 is kept for the subsidy even when it is 0 and has no output. Moving the fee share
    // down to 0 would name an output that the chain did not create.
    EXPECT_EQ(breakdown->ledger->outputs[0].output_index, 1u);
    EXPECT_EQ(breakdown->ledger->outputs[0].owner, owner);
    EXPECT_EQ(breakdown->heartbeat.inputs, (std::vector<RewardInputView>{{"ledger_fee_share", hex(filled(0xd1)), 2}}));
    // The settlement and the Heartbeat payout are different synthetic transactions.
    EXPECT_NE(breakdown->ledger->outputs[0].transaction_id, breakdown->heartbeat.outputs.at(0).transaction_id);
}

TEST(RewardBreakdown, InputsComeInTheirFixedOrder) {
    // The totals are written as sums to show their parts: 1 from Ledger fees, 30 from inclusion
    // fees and 7 from expenditure, then 50 of subsidy and 2 of fees.
    views::BlockDetailView detail = detail_of({1 + 30 + 7, 1, 30, 7}, views::LedgerRewardView{50 + 2, 50, 2});
    detail.ledger->transactions = {tx_with_split("t1", {{1, 2}})};
    views::TicketPurchaseView paid;
    paid.id = "k1";
    paid.fee = 30;
    views::TicketPurchaseView free;
    free.id = "k0";
    free.fee = 0;
    // The free ticket comes first, yet k1 alone appears among the inputs, because a fee of 0 gives
    // no input.
    detail.tickets = {free, paid};
    auto breakdown = reward_breakdown(detail, std::nullopt, filled(0x11), std::nullopt);
    ASSERT_TRUE(breakdown) << breakdown.error().chain();
    EXPECT_EQ(breakdown->heartbeat.inputs, (std::vector<RewardInputView>{{"ledger_fee_share", "t1", 1},
                                                                          {"inclusion_fee", "k1", 30},
                                                                          {"expenditure", std::nullopt, 7}}));
    EXPECT_EQ(breakdown->ledger->inputs,
              (std::vector<RewardInputView>{{"subsidy", std::nullopt, 50}, {"ledger_fee_share", "t1", 2}}));
    // Without the parent hash nothing says which outputs pay the rewards.
    EXPECT_TRUE(breakdown->heartbeat.outputs.empty());
    EXPECT_TRUE(breakdown->ledger->outputs.empty());

    // Tickets whose fees are unknown: one inclusion input of the whole amount.
    detail.tickets[1].fee.reset();
    breakdown = reward_breakdown(detail, std::nullopt, filled(0x11), std::nullopt);
    ASSERT_TRUE(breakdown);
    // The known fees now add up to 0 and not to 30, so the same fallback applies as for fee
    // shares: the amount is kept and the ticket id is dropped. The position between fee share and
    // expenditure stays.
    EXPECT_EQ(breakdown->heartbeat.inputs.at(1), (RewardInputView{"inclusion_fee", std::nullopt, 30}));
}

TEST(RewardBreakdown, RefusesDamagedHexWithTheLabelledMessage) {
    struct Case {
        std::string name;
        // Takes the detail by reference and spoils one field in place.
        std::function<void(views::BlockDetailView&)> damage;
        std::string message;
    };
    // The messages differ by kind of damage: "abc" has the wrong length, while 64 times 'g' has
    // the right length and fails on its digits. The label at the start of each message names the
    // field.
    const std::vector<Case> cases = {
        {"candidate hash", [](auto& d) { d.ledger->candidate_hash = "abc"; },
         "candidate hash must be a 32-byte hexadecimal value"},
        {"split address", [](auto& d) { d.reward_split = {{std::string(64, 'g'), 10}}; },
         "reward share address contains invalid hexadecimal data"},
        {"winning ticket", [](auto& d) { d.ledger->winning_ticket_id = ""; },
         "winning ticket must be a 32-byte hexadecimal value"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh, valid detail, so the field just damaged is the only cause
        // of the error. Both rewards are 1, which gives the Heartbeat and the Ledger side
        // something to pay.
        views::BlockDetailView detail = detail_of({1, 0, 0, 1}, views::LedgerRewardView{1, 1, 0});
        c.damage(detail);
        auto breakdown = reward_breakdown(detail, filled(0x22), filled(0x11), std::nullopt);
        ASSERT_FALSE(breakdown) << c.name;
        // The whole chain is compared, so the labelled message must stand alone, with no outer
        // context added.
        EXPECT_EQ(breakdown.error().chain(), c.message) << c.name;
    }
}

TEST(RewardBreakdownJson, WritesNullOwnersEmptyListsAndTheLargestIndex) {
    RewardBreakdownView view;
    view.total = 9;
    // 4294967295 is the largest 32-bit unsigned value; it must be written as a plain positive
    // number.
    view.outputs = {RewardOutputView{"subsidy", "ab", 4294967295u, std::nullopt, 9}};
    EXPECT_EQ(json::to_json(view),
              "{\"total\":9,\"owner\":null,\"inputs\":[],\"outputs\":[{\"source\":\"subsidy\",\"transaction_id\":\"ab\","
              "\"output_index\":4294967295,\"owner\":null,\"value\":9}]}");
}

// The outputs named by the breakdown of each fixture block are the payouts the
// chain itself created: found in the block's own state with owner and value.
TEST(RewardBreakdown, NamesThePayoutsTheChainCreatedForEveryFixtureBlock) {
    const auto& fixture = ozra::testing::chain_fixture();
    auto chain = consensus::Chain::from_genesis();
    ASSERT_TRUE(chain);
    // Counts the Ledger outputs compared, for the check at the end.
    std::size_t checked_ledger = 0;
    for (const consensus::HeartbeatBlock& block : fixture.main()) {
        ASSERT_TRUE(chain->submit(block, UINT64_MAX));
        // The block is submitted first, because its own state can be looked up only once the chain
        // has accepted it. The parent state supplies the detail and the winning ticket, and the
        // block's state holds the payouts.
        const auto parent_state = chain->state(*block.header.parent);
        const auto state = chain->state(block.header.hash());
        ASSERT_TRUE(parent_state && state);
        auto detail = views::block_detail_view(block, &parent_state->get());
        ASSERT_TRUE(detail);
        std::optional<std::string> owner;
        // Only a block with a sidecar has a Ledger winner. For the others the owner stays empty.
        if (block.sidecar) {
            const auto* winner = parent_state->get().tracked_tickets.find(block.sidecar->header.ticket_id);
            ASSERT_NE(winner, nullptr);
            owner = hex(consensus::key_address(winner->mining_public_key));
        }
        auto breakdown = reward_breakdown(*detail, block.header.parent, block.header.miner_public_key, owner);
        ASSERT_TRUE(breakdown) << breakdown.error().chain();
        std::vector<RewardOutputView> outputs = breakdown->heartbeat.outputs;
        // Both kinds of payout go into one list, since the lookup by transaction id and index is
        // the same for each.
        if (breakdown->ledger) {
            outputs.insert(outputs.end(), breakdown->ledger->outputs.begin(), breakdown->ledger->outputs.end());
            checked_ledger += breakdown->ledger->outputs.size();
        }
        for (const RewardOutputView& output : outputs) {
            // The id is derived by reward_breakdown and not copied from the chain, so a wrong
            // derivation or a shifted index finds no output here. Owner and value are then
            // compared with what the chain stored.
            const auto* paid = state->get().utxos.find({*hash_from_hex(output.transaction_id), output.output_index});
            ASSERT_NE(paid, nullptr) << "height " << block.header.height << " " << output.source;
            EXPECT_EQ(output.owner, hex(paid->owner));
            EXPECT_EQ(output.value, paid->value);
        }
    }
    // Without this the test would also pass on a chain with no Ledger payouts, as the Ledger half
    // would then have compared nothing.
    EXPECT_GT(checked_ledger, 0u);
}

}  // namespace
}  // namespace ozra::app::explorer
