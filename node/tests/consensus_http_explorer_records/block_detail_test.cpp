/*
 * Checks how consensus transactions, sidecars, tickets and whole blocks are turned into the view
 * structs shown to explorers. The conversions take an optional pointer to a ConsensusState, whose
 * utxos supply the values of spent outputs; from these come the fees and their split between
 * heartbeat miner and ledger winner. With a null state, or when an amount cannot be worked out,
 * the result is expected to be nullopt instead of a guess. Helpers build small states and inputs
 * from repeated bytes, and the tests move from single transactions up to a full block.
 */
#include <limits>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "support/filled.hpp"

namespace ozra::adapters::consensus_http::explorer_records {
namespace {

using consensus::Condition;
using consensus::ConsensusState;
using consensus::HtlcCondition;
using consensus::Input;
using consensus::KeyRef;
using consensus::OutPoint;
using consensus::Output;
using consensus::Transaction;
using consensus::Witness;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

using ozra::test::filled;

// The id byte is repeated through the whole transaction id, so outpoints with different ids never
// collide in a state.
OutPoint outpoint(std::uint8_t id, std::uint32_t index) { return OutPoint{filled(id), index}; }

std::string address_of(const Hash32& key) { return hex(consensus::key_address(key)); }

// The signature bytes are a fixed dummy; the views only show them as hex, which is why "0102" is
// expected later.
Input key_input(const OutPoint& previous, const Hash32& key) {
    return Input{previous, Condition{KeyRef{0, key}}, Witness{Witness::Key{Bytes{0x01, 0x02}}}};
}

// The claim and refund keys differ so that a test can tell which of them was picked as the signing
// key.
const HtlcCondition htlc{filled(0xcc), KeyRef{0, filled(0xd1)}, KeyRef{0, filled(0xd2)}, 50};

// Each stored output is owned by 0xee, unlike the owners the tests expect in input views, so an
// owner copied from the state instead of derived from the input would show up. If an outpoint is
// listed twice, the last value wins.
ConsensusState state_with(std::initializer_list<std::pair<OutPoint, std::uint64_t>> outputs) {
    ConsensusState state;
    for (const auto& [op, value] : outputs) state.utxos.insert_or_assign(op, Output{filled(0xee), value});
    return state;
}

// Pairs both kinds of condition with matching and mismatching witnesses. The signing key is the
// plain key for a key witness, the claim key 0xd1 for a claim and the refund key 0xd2 for a
// refund. A mismatched pair yields a default Hash32 as key, yet htlc_branch still follows the
// witness alone, so a refund witness on a plain key condition reports "refund".
TEST(TransactionView, ChoosesTheSigningKeyByConditionAndWitness) {
    const Hash32 key = filled(0xa1);
    Transaction tx;
    // Ids run from 1 to 5 and output indexes from 0 to 4 in step with the position, which lets the
    // loop below derive both from i.
    tx.inputs = {
        key_input(outpoint(1, 0), key),
        Input{outpoint(2, 1), Condition{htlc}, Witness{Witness::HtlcClaim{filled(0x77), Bytes{0xaa}}}},
        Input{outpoint(3, 2), Condition{htlc}, Witness{Witness::HtlcRefund{Bytes{0xbb}}}},
        Input{outpoint(4, 3), Condition{KeyRef{0, key}}, Witness{Witness::HtlcRefund{Bytes{}}}},
        Input{outpoint(5, 4), Condition{htlc}, Witness{Witness::Key{Bytes{}}}},
    };
    tx.outputs = {Output{filled(0x0f), 10}};
    // Passing no state leaves each input value, the fee and the split unknown, while keys, owners
    // and signatures come from the transaction itself.
    const LedgerTransactionView view = transaction_view(tx, nullptr);

    struct Expected {
        Hash32 key;
        Condition condition;
        std::optional<std::string> branch;
        std::optional<std::string> preimage;
        std::string signature;
    };
    const Expected expected[] = {
        {key, Condition{KeyRef{0, key}}, std::nullopt, std::nullopt, "0102"},
        {filled(0xd1), Condition{htlc}, "claim", std::string(64, '7'), "aa"},
        {filled(0xd2), Condition{htlc}, "refund", std::nullopt, "bb"},
        {Hash32{}, Condition{KeyRef{0, key}}, "refund", std::nullopt, ""},
        {Hash32{}, Condition{htlc}, std::nullopt, std::nullopt, ""},
    };
    // This has to be an ASSERT, since the loop indexes five inputs and would read past the end of
    // a shorter list.
    ASSERT_EQ(view.inputs.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const BlockInputView& input = view.inputs[i];
        EXPECT_EQ(input.transaction_id, hex(filled(static_cast<std::uint8_t>(i + 1)))) << i;
        EXPECT_EQ(input.output_index, i) << i;
        EXPECT_EQ(input.public_key, hex(expected[i].key)) << i;
        EXPECT_EQ(input.signature, expected[i].signature) << i;
        // The owner is the spent output's address: the condition's, not the signing key's.
        EXPECT_EQ(input.owner, hex(expected[i].condition.address())) << i;
        EXPECT_EQ(input.htlc_branch, expected[i].branch) << i;
        EXPECT_EQ(input.preimage, expected[i].preimage) << i;
        EXPECT_EQ(input.value, std::nullopt) << i;
    }
    // The claim input's owner is the address of the whole HTLC condition, so it must differ from
    // the address of the key that signed.
    EXPECT_NE(view.inputs[1].owner, address_of(filled(0xd1)));
    EXPECT_EQ(view.id, hex(consensus::transaction_id(tx)));
    EXPECT_EQ(view.fee, std::nullopt);
    EXPECT_EQ(view.fee_split, std::nullopt);
}

TEST(TransactionView, FeesAreKnownOnlyWhenEveryInputIsFound) {
    struct Case {
        const char* name;
        std::vector<OutPoint> inputs;
        std::vector<std::uint64_t> outputs;
        bool with_state;
        std::uint64_t total_output;
        std::optional<std::uint64_t> fee;
    };
    const ConsensusState state = state_with({{outpoint(1, 0), 700}, {outpoint(2, 0), 300}, {outpoint(3, 0), U64_MAX}});
    // A fee is inputs minus outputs: 700 + 300 - 995 = 5. It is unknown when an input is not
    // found, when outputs exceed inputs (300 against 301), or when the input sum passes 64 bits
    // (U64_MAX + 700). The output total is capped instead, so U64_MAX + 2 is reported as U64_MAX.
    // An empty transaction has a known fee of 0.
    const Case cases[] = {
        {"fee 5", {outpoint(1, 0), outpoint(2, 0)}, {400, 595}, true, 995, 5},
        {"exact", {outpoint(1, 0)}, {700}, true, 700, 0},
        {"missing input", {outpoint(1, 0), outpoint(9, 0)}, {1}, true, 1, std::nullopt},
        {"outputs above inputs", {outpoint(2, 0)}, {301}, true, 301, std::nullopt},
        {"input sum overflows", {outpoint(3, 0), outpoint(1, 0)}, {1}, true, 1, std::nullopt},
        {"outputs saturate", {outpoint(3, 0)}, {U64_MAX, 2}, true, U64_MAX, 0},
        {"no inputs, no outputs", {}, {}, true, 0, 0},
        {"no inputs, an output", {}, {1}, true, 1, std::nullopt},
        {"no state", {outpoint(1, 0)}, {1}, false, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        Transaction tx;
        for (const auto& op : c.inputs) tx.inputs.push_back(key_input(op, filled(0xa1)));
        for (auto value : c.outputs) tx.outputs.push_back(Output{filled(0x0f), value});
        const LedgerTransactionView view = transaction_view(tx, c.with_state ? &state : nullptr);
        EXPECT_EQ(view.total_output, c.total_output) << c.name;
        EXPECT_EQ(view.fee, c.fee) << c.name;
        if (c.fee) {
            // The miner's half is rounded down and the winner takes the rest, so the shares add up
            // to the fee: 5 becomes 2 and 3. Owners are nullopt because transaction_view is given
            // no miner or winner key.
            EXPECT_EQ(view.fee_split, (FeeSplitView{{*c.fee / 2, std::nullopt}, {*c.fee - *c.fee / 2, std::nullopt}}))
                << c.name;
        } else {
            EXPECT_EQ(view.fee_split, std::nullopt) << c.name;
        }
        for (std::size_t i = 0; i < view.inputs.size(); ++i) {
            // Input values are resolved one by one, so in the "missing input" case the first input
            // still shows 700 although the fee is unknown.
            const consensus::Output* spent = c.with_state ? state.utxos.find(c.inputs[i]) : nullptr;
            EXPECT_EQ(view.inputs[i].value, spent ? std::optional<std::uint64_t>(spent->value) : std::nullopt)
                << c.name;
        }
    }
}

// The expected shares come from halving the running total of known fees, not each fee alone. The
// totals 1, 2, 3 halve to 0, 1, 1, so the miner gains 0, 1, 0 and the winner the remaining 1, 0,
// 1. Halving each fee of 1 separately would give the miner nothing at all.
TEST(LedgerBlockView, SplitsTheBatchFeesLikeTheBlockPayout) {
    const ConsensusState state =
        state_with({{outpoint(1, 0), 11}, {outpoint(2, 0), 11}, {outpoint(3, 0), 11}, {outpoint(4, 0), 11}});
    consensus::Sidecar sidecar;
    sidecar.header.ticket_id = filled(0x51);
    sidecar.header.lottery_heartbeat = filled(0x52);
    sidecar.header.lottery_height = 9;
    sidecar.header.slot = 3;
    sidecar.header.signature = Bytes(64, 0x5a);
    // Fees 1, unknown, 1, 1: the miner's shares are 0, -, 1, 0 and the winner's 1, -, 0, 1.
    for (std::uint8_t i = 1; i <= 4; ++i) {
        Transaction tx;
        // The second transaction spends outpoint 9, which the state lacks, so its fee is unknown
        // and it must not advance the running total. The others spend 11 and pay out 10, leaving a
        // fee of 1 each.
        tx.inputs.push_back(key_input(outpoint(i == 2 ? 9 : i, 0), filled(0xa1)));
        tx.outputs.push_back(Output{filled(0x0f), 10});
        sidecar.transactions.push_back(tx);
    }
    const Hash32 miner = filled(0x31);
    const Hash32 winner = filled(0x32);
    const LedgerBlockView view = ledger_block_view(sidecar, &state, miner, winner);
    ASSERT_EQ(view.transactions.size(), 4u);
    auto split = [&](std::uint64_t to_miner, std::uint64_t to_winner) {
        return FeeSplitView{{to_miner, address_of(miner)}, {to_winner, address_of(winner)}};
    };
    EXPECT_EQ(view.transactions[0].fee_split, split(0, 1));
    EXPECT_EQ(view.transactions[1].fee_split, std::nullopt);
    EXPECT_EQ(view.transactions[2].fee_split, split(1, 0));
    EXPECT_EQ(view.transactions[3].fee_split, split(0, 1));
    EXPECT_EQ(view.candidate_hash, hex(sidecar.header.hash()));
    EXPECT_EQ(view.candidate_signature, hex(Bytes(64, 0x5a)));
    EXPECT_FALSE(view.deadline_fallback);
    EXPECT_EQ(view.winning_ticket_id, hex(filled(0x51)));
    EXPECT_EQ(view.lottery_heartbeat, hex(filled(0x52)));
    EXPECT_EQ(view.lottery_height, 9u);
    EXPECT_EQ(view.slot, 3u);

    // Without a known winner the winner's share has no owner.
    const LedgerBlockView unknown_winner = ledger_block_view(sidecar, &state, miner, std::nullopt);
    EXPECT_EQ(unknown_winner.transactions[0].fee_split->ledger_winner, (FeeShareView{1, std::nullopt}));

    // A default sidecar has no signature and no transactions; it is expected to be shown as a
    // deadline fallback with a null candidate_signature.
    consensus::Sidecar fallback;
    const LedgerBlockView fallback_view = ledger_block_view(fallback, &state, miner, winner);
    EXPECT_TRUE(fallback_view.deadline_fallback);
    EXPECT_EQ(fallback_view.candidate_signature, std::nullopt);
    EXPECT_TRUE(fallback_view.transactions.empty());
}

// The first ticket spends 1000 + 500, returns 250 as change and has a budget of 1200, which leaves
// a fee of 50.
TEST(TicketViewParts, FeeIsInputsMinusChangeMinusBudget) {
    const ConsensusState state = state_with({{outpoint(1, 0), 1'000}, {outpoint(2, 1), 500}});
    consensus::TicketTransaction ticket;
    ticket.inputs = {consensus::TicketInput{outpoint(1, 0), filled(0x41), Bytes{0x09}},
                     consensus::TicketInput{outpoint(2, 1), filled(0x42), Bytes{}}};
    ticket.budget = 1'200;
    ticket.mining_public_key = filled(0x43);
    ticket.lottery_seed = filled(0x44);
    ticket.change = Output{filled(0x45), 250};

    const TicketViewParts parts = ticket_view_parts(ticket, &state);
    EXPECT_EQ(parts.fee, 50u);
    EXPECT_EQ(parts.id, hex(ticket.id()));
    EXPECT_EQ(parts.mining_public_key, hex(filled(0x43)));
    EXPECT_EQ(parts.lottery_seed, hex(filled(0x44)));
    EXPECT_EQ(parts.change, (BlockOutputView{hex(filled(0x45)), 250}));
    ASSERT_EQ(parts.inputs.size(), 2u);
    // The input's owner is the address derived from its own public key 0x41, not the 0xee owner
    // stored with the output in the state.
    EXPECT_EQ(parts.inputs[0], (BlockInputView{hex(filled(1)), 0, hex(filled(0x41)), "09", 1'000,
                                               address_of(filled(0x41)), std::nullopt, std::nullopt}));
    EXPECT_EQ(parts.inputs[1].value, 500u);

    // Without change, a budget of 1500 uses up the inputs exactly and the fee is a known 0. One
    // unit more, 1501, exceeds them, and the fee must become nullopt rather than wrap around to a
    // huge unsigned number.
    ticket.change.reset();
    ticket.budget = 1'500;
    EXPECT_EQ(ticket_view_parts(ticket, &state).fee, 0u);
    EXPECT_EQ(ticket_view_parts(ticket, &state).change, std::nullopt);
    ticket.budget = 1'501;
    EXPECT_EQ(ticket_view_parts(ticket, &state).fee, std::nullopt);
    const TicketViewParts stateless = ticket_view_parts(ticket, nullptr);
    EXPECT_EQ(stateless.fee, std::nullopt);
    EXPECT_EQ(stateless.inputs[0].value, std::nullopt);
}

// A block can still be shown without the state before it: hashes, keys and the reward split come
// from the block, while reward amounts fall back to 0 and ticket fees and input values to nullopt.
TEST(BlockDetailView, WithoutAParentStateEveryAmountIsZeroAndEveryFeeUnknown) {
    consensus::HeartbeatBlock block;
    block.header.height = 12;
    block.header.miner_public_key = filled(0x31);
    block.header.reward_split = {consensus::RewardShare{filled(0x61), 2'500}, consensus::RewardShare{filled(0x62), 1}};
    consensus::TicketTransaction ticket;
    ticket.inputs = {consensus::TicketInput{outpoint(1, 0), filled(0x41), Bytes{}}};
    ticket.budget = 9;
    ticket.duration = 60;
    block.tickets = {ticket};
    block.sidecar = consensus::Sidecar{};

    auto view = block_detail_view(block, nullptr);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->block_hash, hex(block.header.hash()));
    EXPECT_EQ(view->height, 12u);
    // The ledger reward is present with zeros because the block has a sidecar; the second half of
    // the test removes the sidecar and expects nullopt.
    EXPECT_EQ(view->rewards, (BlockRewardsView{{0, 0, 0, 0}, LedgerRewardView{0, 0, 0}}));
    ASSERT_EQ(view->tickets.size(), 1u);
    const TicketPurchaseView& purchase = view->tickets[0];
    EXPECT_EQ(purchase.fee, std::nullopt);
    EXPECT_EQ(purchase.inputs[0].value, std::nullopt);
    // The lifecycle is the ticket's duration plus 9 heartbeats: 60 + 9 = 69.
    EXPECT_EQ(purchase.lifecycle_heartbeats, 69u);
    // The ticket itself names no fee recipient here; the view takes the address of the block
    // header's miner key.
    EXPECT_EQ(purchase.fee_recipient, address_of(filled(0x31)));
    ASSERT_TRUE(view->ledger);
    EXPECT_TRUE(view->ledger->deadline_fallback);
    // Reward share addresses are already addresses, so they are only hex encoded and not passed
    // through key_address as the miner key is.
    EXPECT_EQ(view->reward_split,
              (std::vector<RewardShareView>{{hex(filled(0x61)), 2'500}, {hex(filled(0x62)), 1}}));

    // Reusing the same block shows that both the ledger reward and the ledger section depend on
    // the sidecar being there.
    block.sidecar.reset();
    block.tickets.clear();
    auto plain = block_detail_view(block, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->rewards.ledger, std::nullopt);
    EXPECT_EQ(plain->ledger, std::nullopt);
    EXPECT_TRUE(plain->tickets.empty());
}

}  // namespace
}  // namespace ozra::adapters::consensus_http::explorer_records
