// Transfers: the checks before selection, the change output and its key, the
// version switch, and submissions through a node over the fixture chain.

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <set>

#include "consensus/ledger_batch.hpp"
#include "support/temp_dir.hpp"
#include "wallet_node.hpp"

namespace ozra::app::wallet_commands::test {
namespace {

using consensus::ConsensusState;
using consensus::OutPoint;
using consensus::Transaction;

class Transfers : public OnFixtureTip {
protected:
    // 5 and 3 OZRA of the wallet's root and receive keys on the fixture tip.
    ConsensusState funded() const {
        return with_outputs(*tip_, {{0x10, 0, key_address(wallet_->root_key()), 5 * COIN},
                                    {0x20, 0, key_address(wallet_->child_key(RECEIVE_BRANCH, 4)), 3 * COIN}});
    }

    std::unique_ptr<Wallet> wallet_ = fresh_wallet(2);
    const Hash32 recipient_ = consensus::key_address(fixture_recipient().public_key());
};

TEST_F(Transfers, RefusedBeforeAnyKeyIsTaken) {
    const ConsensusState state = funded();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t amount, fee;
        const char* message;
    };
    const Case cases[] = {
        {0, 1, "Ledger amount must be positive"},
        {0, max, "Ledger amount must be positive"},
        {max, 1, "amount overflow"},
        {7 * COIN, COIN + 1, "insufficient available balance"},
    };
    for (const Case& c : cases) {
        wallet_->set_change_cursor(7);
        const auto tx = wallet_->build_transaction(state, {}, recipient_, c.amount, c.fee);
        ASSERT_FALSE(tx) << c.message;
        EXPECT_EQ(tx.error().to_string(), c.message);
        EXPECT_EQ(wallet_->change_cursor(), 7u);
    }
}

TEST_F(Transfers, ChangeOnlyWhenTheInputsExceedAmountAndFee) {
    const ConsensusState state = funded();
    struct Case {
        std::uint64_t amount, fee;
        std::vector<std::uint64_t> inputs;
        std::optional<std::uint64_t> change;
    };
    const Case cases[] = {
        {7 * COIN, COIN, {5 * COIN, 3 * COIN}, std::nullopt},
        {6 * COIN, COIN / 2, {5 * COIN, 3 * COIN}, COIN + COIN / 2},
        {5 * COIN, 0, {5 * COIN}, std::nullopt},  // fee 0 is built
        {COIN, 0, {5 * COIN}, 4 * COIN},
    };
    for (const Case& c : cases) {
        wallet_->set_change_cursor(0);
        const auto tx = wallet_->build_transaction(state, {}, recipient_, c.amount, c.fee);
        ASSERT_TRUE(tx) << tx.error().to_string();
        EXPECT_EQ(input_values(state, *tx), c.inputs);
        ASSERT_EQ(tx->outputs.size(), c.change ? 2u : 1u);
        EXPECT_EQ(tx->outputs[0], (consensus::Output{recipient_, c.amount}));
        if (c.change) {
            EXPECT_EQ(tx->outputs[1], (consensus::Output{key_address(wallet_->child_key(CHANGE_BRANCH, 0)), *c.change}));
            EXPECT_EQ(wallet_->change_cursor(), 1u);
        } else {
            EXPECT_EQ(wallet_->change_cursor(), 0u);
        }
        for (const auto& input : tx->inputs) {
            ASSERT_TRUE(input.is_plain_key());
            EXPECT_EQ(consensus::key_address(input.condition.key()->public_key), state.utxos.find(input.previous_output)->owner);
        }
        // The consensus rules take it, and its fee is exactly the one asked for.
        const auto fee = consensus::check_pending_ledger_batch(state, std::span<const Transaction>(&*tx, 1), state.height);
        ASSERT_TRUE(fee);
        EXPECT_EQ(*fee, c.fee);
    }
    // The wallet may pay itself.
    const auto to_self = wallet_->build_transaction(state, {}, key_address(wallet_->root_key()), COIN, 1);
    ASSERT_TRUE(to_self);
    EXPECT_EQ(to_self->outputs[0].owner, key_address(wallet_->root_key()));
}

TEST_F(Transfers, VersionFourFromTwoHeartbeatsPastTheTestnetSwitch) {
    // The testnet switches at 100: heights up to 101 build version 3.
    const std::pair<std::uint64_t, std::uint16_t> cases[] = {{0, 3}, {1, 3}, {2, 3}, {101, 3}, {102, 4}, {500, 4}};
    for (const auto& [height, version] : cases) {
        ConsensusState state = funded();
        state.height = height;
        const auto tx = wallet_->build_transaction(state, {}, recipient_, COIN, 1);
        ASSERT_TRUE(tx) << height << ": " << tx.error().to_string();
        EXPECT_EQ(tx->version, version) << height;
    }
}

TEST(TransferVersion, SwitchesTwoHeartbeatsPastEachNetworksHeight) {
    const std::tuple<const consensus::ChainParams*, std::uint64_t, std::uint16_t> cases[] = {
        {&consensus::mainnet_params(), 0, 3},      {&consensus::mainnet_params(), 46'600, 3},
        {&consensus::mainnet_params(), 46'601, 3}, {&consensus::mainnet_params(), 46'602, 4},
        {&consensus::testnet_params(), 1, 3},      {&consensus::testnet_params(), 101, 3},
        {&consensus::testnet_params(), 102, 4},    {&consensus::testnet_params(), 103, 4},
    };
    for (const auto& [network, height, version] : cases)
        EXPECT_EQ(transfer_version(*network, height), version) << network->network_id << " " << height;
}

// Through the node: the miner's wallet spends the fixture miner's payouts.
class TransfersThroughNode : public ::testing::Test {
protected:
    ozra::test::TempDir dir_;
    std::unique_ptr<Wallet> wallet_ = miner_wallet();
    const Hash32 recipient_ = consensus::key_address(fixture_recipient().public_key());

    std::uint64_t balance(const ConsensusState& state) const {
        std::uint64_t total = 0;
        for (const auto& [outpoint, output] : state.utxos)
            if (output.owner == key_address(wallet_->root_key())) total += output.value;
        return total;
    }
};

TEST_F(TransfersThroughNode, AdmittedThenClearedByTheBlockThatSpendsItsInputs) {
    auto node = open_node(dir_, 29);
    // Everything the miner holds, so the transfer also spends what the
    // fixture's next block spends.
    const std::uint64_t fee = 10'000;
    const std::uint64_t amount = balance(node.tip_state()) - fee;
    const auto submitted = wallet_->submit_transaction(node, recipient_, amount, fee);
    ASSERT_TRUE(submitted) << submitted.error().to_string();
    EXPECT_EQ(submitted->fee, fee);
    ASSERT_EQ(node.transaction_pool().size(), 1u);
    const Transaction& pending = node.transaction_pool().begin()->second;
    EXPECT_EQ(node.transaction_pool().begin()->first, submitted->id);
    EXPECT_EQ(consensus::transaction_id(pending), submitted->id);
    EXPECT_EQ(pending.outputs.size(), 1u);
    EXPECT_EQ(node.reserved_inputs().size(), pending.inputs.size());
    EXPECT_EQ(wallet_->change_cursor(), 0u);

    ASSERT_TRUE(node.submit_block(testing::chain_fixture().main()[29], NO_CLOCK));
    EXPECT_TRUE(node.transaction_pool().empty());
    EXPECT_TRUE(node.reserved_inputs().empty());
}

TEST_F(TransfersThroughNode, RefusalLeavesPoolReservationsAndCursorAsTheyWere) {
    auto node = open_node(dir_, 30, consensus_node::PoolLimits{.max_transactions = 1});
    const auto first = wallet_->submit_transaction(node, recipient_, 1'000'000, 50'000);
    ASSERT_TRUE(first) << first.error().to_string();
    // Its change took change key 0; a sync puts the cursor just above it.
    const Transaction admitted = node.transaction_pool().at(first->id);
    ASSERT_EQ(admitted.outputs.size(), 2u);
    EXPECT_EQ(admitted.outputs[1].owner, key_address(wallet_->child_key(CHANGE_BRANCH, 0)));
    EXPECT_EQ(wallet_->change_cursor(), 1u);

    const auto pool = node.transaction_pool();
    const auto reserved = node.reserved_inputs();
    const auto revision = node.mempool_revision();
    // A cheaper transfer finds the pool full; its build took change key 1.
    const auto refused = wallet_->submit_transaction(node, recipient_, 1'000'000, 1'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Ledger transaction mempool is full of transactions paying at least as much per byte");
    EXPECT_EQ(node.transaction_pool(), pool);
    EXPECT_EQ(node.reserved_inputs(), reserved);
    EXPECT_EQ(node.mempool_revision(), revision);
    EXPECT_EQ(wallet_->change_cursor(), 1u);

    // A failed build puts the cursor back too.
    const auto too_much = wallet_->submit_transaction(node, recipient_, balance(node.tip_state()), 1);
    ASSERT_FALSE(too_much);
    EXPECT_EQ(too_much.error().to_string(), "insufficient available balance");
    EXPECT_EQ(wallet_->change_cursor(), 1u);

    // Room again: the next transfer's change is key 1, as the refused one's was.
    const auto better = wallet_->submit_transaction(node, recipient_, 1'000'000, 100'000);
    ASSERT_TRUE(better) << better.error().to_string();
    const Transaction& second = node.transaction_pool().at(better->id);
    ASSERT_EQ(second.outputs.size(), 2u);
    EXPECT_EQ(second.outputs[1].owner, key_address(wallet_->child_key(CHANGE_BRANCH, 1)));
    EXPECT_EQ(wallet_->change_cursor(), 2u);
}


// Transfers chosen under one hold and signed outside it: until each is
// dropped, no other submission of the wallet chooses its inputs or its change
// address, although the pool knows nothing of them yet.
TEST_F(TransfersThroughNode, PreparedTransfersHoldTheirInputsAndChangeUntilDropped) {
    auto node = open_node(dir_, 30);
    const auto inputs_of = [](const Transaction& tx) {
        std::set<OutPoint> out;
        for (const auto& input : tx.inputs) out.insert(input.previous_output);
        return out;
    };
    const auto change_of = [](const Transaction& tx) { return tx.outputs.at(1).owner; };
    std::optional<PreparedTransfer> first = *wallet_->prepare_transfer(node, recipient_, 1'000'000, 10'000);
    std::optional<PreparedTransfer> second = *wallet_->prepare_transfer(node, recipient_, 1'000'000, 10'000);
    const Transaction a = first->transfer.transaction;
    const Transaction b = second->transfer.transaction;
    EXPECT_TRUE(node.reserved_inputs().empty());
    std::set<OutPoint> both = inputs_of(a);
    for (const OutPoint& input : inputs_of(b)) EXPECT_TRUE(both.insert(input).second) << "an input chosen twice";
    EXPECT_EQ(change_of(a), key_address(wallet_->child_key(CHANGE_BRANCH, 0)));
    EXPECT_EQ(change_of(b), key_address(wallet_->child_key(CHANGE_BRANCH, 1)));

    // A submission in one hold (as the miners make) keeps off them too.
    const auto third = wallet_->submit_transaction(node, recipient_, 1'000'000, 10'000);
    ASSERT_TRUE(third) << third.error().to_string();
    const Transaction c = node.transaction_pool().at(third->id);
    for (const OutPoint& input : inputs_of(c)) EXPECT_FALSE(both.contains(input));
    EXPECT_EQ(change_of(c), key_address(wallet_->child_key(CHANGE_BRANCH, 2)));

    // Signed outside any hold, the first is admitted.
    const auto signed_first = wallet_->sign_transfer(first->transfer);
    ASSERT_TRUE(signed_first) << signed_first.error().to_string();
    ASSERT_TRUE(node.submit_transaction(*signed_first));
    first.reset();
    // The second given up: its inputs are free for the next choice.
    second.reset();
    const auto again = wallet_->prepare_transfer(node, recipient_, 1'000'000, 10'000);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(inputs_of(again->transfer.transaction), inputs_of(b));

    // A refused one gives its change key back, but not over a later choice.
    const std::uint32_t before = again->cursor_before;
    wallet_->put_back_change_key(*again);
    EXPECT_EQ(wallet_->change_cursor(), before);
    const auto later = wallet_->prepare_transfer(node, recipient_, 2'000'000, 10'000);
    ASSERT_TRUE(later);
    const std::uint32_t moved = wallet_->change_cursor();
    wallet_->put_back_change_key(*again);
    EXPECT_EQ(wallet_->change_cursor(), moved);
}

}  // namespace
}  // namespace ozra::app::wallet_commands::test
