// The fixture miner's wallet on the long fixture's wallet_activity branch,
// through a real node: the version switch at the chain's own heights, the
// 4,000 small outputs against the input limits, and the branch's HTLC locks
// claimed and refunded.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "base/hex.hpp"
#include "consensus/tickets.hpp"
#include "consensus/transition_payouts.hpp"
#include "support/temp_dir.hpp"
#include "wallet_node.hpp"

namespace ozra::app::wallet_commands::test {
namespace {

using consensus::ConsensusState;
using consensus::HtlcCondition;
using consensus::OutPoint;
using consensus::Transaction;
using ozra::testing::FixtureHtlcLock;
using ozra::testing::WALLET_HTLC_LOCKS;

std::span<const consensus::HeartbeatBlock> wallet_branch() { return ozra::testing::long_chain_fixture().branch("wallet_activity"); }

// Needs a branch with at least one block, since back() on an empty span is undefined.
std::uint64_t branch_top() { return wallet_branch().back().header.height; }

// The locks are outputs of one transaction, and a lock's position in WALLET_HTLC_LOCKS is also its
// output index: lock 2 is output 2.
OutPoint lock_outpoint(std::uint32_t index) {
    return OutPoint{*hash_from_hex(ozra::testing::WALLET_HTLC_LOCK_TX), index};
}

// The lock's condition as its two parties know it: the wallet's swap key of
// the payment hash on its side, the fixture recipient's key on the other.
HtlcCondition lock_condition(const Wallet& wallet, const FixtureHtlcLock& lock) {
    // The condition is not stored with the output, whose owner is only the condition's address, so
    // it is rebuilt here. Hash, both keys, their order and the timeout must match exactly, or the
    // spend is refused. The recipient's key comes first and the refund key second, and
    // wallet_receives decides which of the two is the wallet's.
    const Hash32 hash = ozra::testing::fixture_htlc_payment_hash(lock.name);
    const consensus::KeyRef swap{0, wallet.swap_signing_key(hash).public_key()};
    const consensus::KeyRef other{0, fixture_recipient().public_key()};
    return lock.wallet_receives ? HtlcCondition{hash, swap, other, lock.timeout_height}
                                : HtlcCondition{hash, other, swap, lock.timeout_height};
}

// The wallet's unspent outputs on the node's tip that no pending entry
// spends, largest first. (Opening the node returns the transfer of the
// abandoned main block 30 to the pool.)
std::vector<std::uint64_t> owned_values(const Wallet& wallet, const consensus_node::Node& node) {
    // Reserved outputs are left out because the wallet does not select them either; counting them
    // would make the sums of the largest outputs too high. The descending order lets the tests
    // take the largest n from the front and the smallest from the back.
    const std::set<Hash32> owned = wallet.owned_addresses();
    std::vector<std::uint64_t> values;
    for (const auto& [outpoint, output] : node.tip_state().utxos)
        if (owned.contains(output.owner) && !node.reserved_inputs().contains(outpoint)) values.push_back(output.value);
    std::sort(values.begin(), values.end(), std::greater<>());
    return values;
}

// count must not exceed the number of values, as the end iterator is not checked. The 64-bit zero
// sets the type of the sum; a plain 0 would add up in int.
std::uint64_t sum_of_first(const std::vector<std::uint64_t>& values, std::size_t count) {
    return std::accumulate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count), std::uint64_t{0});
}

// Each test gets its own directory and wallet. A node opened inside a test body is destroyed
// before these members, so its directory outlasts it.
class LongFixtureWallet : public ::testing::Test {
protected:
    ozra::test::TempDir dir_;
    std::unique_ptr<Wallet> wallet_ = miner_wallet();
    const Hash32 recipient_ = consensus::key_address(fixture_recipient().public_key());
};

TEST_F(LongFixtureWallet, TransferVersionFollowsTheTipTwoHeartbeatsBehind) {
    // The testnet switches at 100; the wallet looks two Heartbeats back, so
    // tips 100 and 101 still build version 3 although the node would take 4.
    const std::pair<std::uint64_t, std::uint16_t> cases[] = {{100, 3}, {101, 3}, {102, 4}, {branch_top(), 4}};
    // Two below tip 101 is 99, still under the switch at 100, while two below 102 is exactly 100
    // and gives version 4. Each height opens its node in a fresh directory, so none finds the
    // stored chain or pool of the one before.
    for (const auto& [height, version] : cases) {
        ozra::test::TempDir dir;
        auto node = open_long_node(dir, height);
        const auto submitted = wallet_->submit_transaction(node, recipient_, 3 * COIN, 10'000);
        ASSERT_TRUE(submitted) << height << ": " << submitted.error().to_string();
        EXPECT_EQ(node.transaction_pool().at(submitted->id).version, version) << height;
    }
}

TEST_F(LongFixtureWallet, SmallOutputsMeetTheInputLimits) {
    auto node = open_long_node(dir_, branch_top());
    const ConsensusState& tip = node.tip_state();
    // A copy, compared again after the refused transfer to show that nothing was added to the
    // pool.
    const auto pool = node.transaction_pool();
    // The pool may already hold a transfer with reserved inputs, so the test measures by how many
    // the reservations grow and not their total.
    const std::size_t reserved_before = node.reserved_inputs().size();
    const std::vector<std::uint64_t> values = owned_values(*wallet_, node);
    ASSERT_EQ(std::count(values.begin(), values.end(), 10'000u), 4'000);
    // There must be more outputs than one transfer can spend; otherwise the request below would
    // run out of money before it met the input limit.
    ASSERT_GT(values.size(), MAX_TRANSFER_INPUTS);

    // One base unit more than the largest 3,662 hold (with the fee) asks for
    // a 3,663rd input.
    const std::uint64_t fee = 100'000;
    const std::uint64_t largest_3662 = sum_of_first(values, 3'662);
    const auto over = wallet_->submit_transaction(node, recipient_, largest_3662 - fee + 1, fee);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(),
              "This transfer needs more than 3662 wallet outputs, the most one can spend. The largest 3662 hold " +
                  amount_text(largest_3662) +
                  " OZRA: use a smaller amount, or let continuous Ledger mining consolidate small outputs first");
    EXPECT_EQ(node.transaction_pool(), pool);

    TicketRequest ticket{fixture_miner().public_key(), Hash32{1}, 0, 60, 20'000};
    // Budget and fee together come to one base unit more than the largest 115 outputs hold, so a
    // 116th input would be needed, one over the limit for a ticket.
    ticket.budget = sum_of_first(values, 115) - ticket.fee + 1;
    const auto big_ticket = wallet_->submit_ticket(node, ticket);
    ASSERT_FALSE(big_ticket);
    EXPECT_EQ(big_ticket.error().to_string(),
              "This ticket needs more than 115 wallet outputs, the most one can spend. The largest 115 hold " +
                  amount_text(sum_of_first(values, 115)) +
                  " OZRA: use a smaller amount, or let continuous Ledger mining consolidate small outputs first");
    EXPECT_TRUE(node.ticket_pool().empty());

    // Consolidating selection has a smaller limit of its own. One base unit more than the largest
    // 32 outputs hold would take a 33rd, and this is refused although an ordinary ticket may have
    // up to 115.
    const auto consolidating =
        wallet_->select_consolidating_inputs(tip, node.reserved_inputs(), sum_of_first(values, 32) + 1);
    ASSERT_FALSE(consolidating);
    EXPECT_EQ(consolidating.error().to_string(), "automatic Ledger ticket needs more than 32 inputs");

    // Exactly the largest 3,662 pay amount and fee: admitted, no change.
    const auto full = wallet_->submit_transaction(node, recipient_, largest_3662 - fee, fee);
    ASSERT_TRUE(full) << full.error().to_string();
    const Transaction& pending = node.transaction_pool().at(full->id);
    EXPECT_EQ(pending.inputs.size(), 3'662u);
    ASSERT_EQ(pending.outputs.size(), 1u);
    EXPECT_EQ(node.reserved_inputs().size(), reserved_before + 3'662);
}

TEST_F(LongFixtureWallet, ConsolidatingTicketSweepsTheSmallestOutputs) {
    auto node = open_long_node(dir_, branch_top());
    const std::vector<std::uint64_t> values = owned_values(*wallet_, node);
    // A budget the second largest output pays alone: the largest stays, the
    // second pays, and the 31 smallest ride along.
    TicketRequest request{fixture_miner().public_key(), Hash32{2}, 0, 60, 20'000};
    // The budget meets the consensus minimum for the duration and is at least 10,000,000. The 31
    // smallest outputs hold at most 10,000 each, 310,000 together, so they cannot pay it and only
    // ride along.
    request.budget = std::max<std::uint64_t>(
        *consensus::minimum_ticket_budget(consensus::INITIAL_LEDGER_SUBSIDY, request.duration), 10 * 1'000'000);
    // The expected selection depends on this: if the second largest output could not cover budget
    // and fee alone, another set of inputs would have to pay.
    ASSERT_GE(values[1], request.budget + request.fee);
    const auto ticket = wallet_->build_consolidating_ticket(node.tip_state(), node.reserved_inputs(), request);
    ASSERT_TRUE(ticket) << ticket.error().to_string();
    // Sorting takes the ticket's input order out of the comparison. The expected list is the
    // second largest value followed by the last 31 of a descending list, so it is in order
    // already: 1 + 31 inputs, just the limit of 32.
    std::vector<std::uint64_t> spent = input_values(node.tip_state(), *ticket);
    std::sort(spent.begin(), spent.end(), std::greater<>());
    std::vector<std::uint64_t> expected{values[1]};
    expected.insert(expected.end(), values.end() - 31, values.end());
    EXPECT_EQ(spent, expected);
    ASSERT_TRUE(ticket->change);
    // A ticket's change returns to the root key's address, whereas HTLC spends pay to keys of the
    // change branch.
    EXPECT_EQ(ticket->change->owner, key_address(wallet_->root_key()));
    // The swept outputs are not lost: all 32 inputs less budget and fee come back as one output.
    EXPECT_EQ(ticket->change->value,
              std::accumulate(expected.begin(), expected.end(), std::uint64_t{0}) - request.budget - request.fee);
    const std::vector<consensus::TicketTransaction> batch{*ticket};
    // The consensus check runs on the tip before the ticket is submitted, so a failure here points
    // at the ticket's contents and not at the node's admission.
    EXPECT_TRUE(consensus::validate_pending_tickets(node.tip_state(), batch));
    const auto admitted = node.submit_ticket(*ticket);
    ASSERT_TRUE(admitted) << admitted.error().to_string();
    EXPECT_EQ(*admitted, request.fee);
}

TEST_F(LongFixtureWallet, OpenLocksAreClaimedAndRefundedThroughTheNode) {
    auto node = open_long_node(dir_, branch_top());
    const auto pool = node.transaction_pool();
    // These positions must agree with the output indexes given to lock_outpoint below: 0 is
    // already claimed in the branch, 2 can be claimed by the wallet, and 3 can be refunded to it.
    const FixtureHtlcLock& claimed = WALLET_HTLC_LOCKS[0];
    const FixtureHtlcLock& claimable = WALLET_HTLC_LOCKS[2];
    const FixtureHtlcLock& refundable = WALLET_HTLC_LOCKS[3];
    const Hash32 preimage = ozra::testing::fixture_htlc_preimage(claimable.name);

    // index and lock have to name the same lock, or the condition would not match the output and
    // that mismatch would be reported in place of the refusal meant.
    struct Refusal {
        const char* name;
        std::uint32_t index;
        const FixtureHtlcLock& lock;
        HtlcSpendBranch branch;
        std::string message;
    };
    const Refusal refusals[] = {
        {"claimed in the branch", 0, claimed, HtlcClaim{ozra::testing::fixture_htlc_preimage(claimed.name)},
         "the HTLC output is not unspent"},
        {"refund of the claimable lock", 2, claimable, HtlcRefund{}, "this wallet does not hold the HTLC's refund key"},
        {"claim of the refundable lock", 3, refundable, HtlcClaim{ozra::testing::fixture_htlc_preimage(refundable.name)},
         "this wallet does not hold the HTLC's recipient key"},
        {"the other lock's preimage", 2, claimable, HtlcClaim{ozra::testing::fixture_htlc_preimage(refundable.name)},
         "the preimage does not match the HTLC's payment hash"},
    };
    for (const Refusal& r : refusals) {
        const auto spent =
            wallet_->submit_htlc_spend(node, lock_outpoint(r.index), lock_condition(*wallet_, r.lock), r.branch, 1'000);
        ASSERT_FALSE(spent) << r.name;
        EXPECT_EQ(spent.error().to_string(), r.message) << r.name;
    }
    // The refusals run before the two accepted spends, so the pool can be compared with the copy
    // taken at the start.
    EXPECT_EQ(node.transaction_pool(), pool);

    const auto claim =
        wallet_->submit_htlc_spend(node, lock_outpoint(2), lock_condition(*wallet_, claimable), HtlcClaim{preimage}, 1'000);
    ASSERT_TRUE(claim) << claim.error().to_string();
    EXPECT_EQ(claim->fee, 1'000u);
    const auto refund =
        wallet_->submit_htlc_spend(node, lock_outpoint(3), lock_condition(*wallet_, refundable), HtlcRefund{}, 2'000);
    ASSERT_TRUE(refund) << refund.error().to_string();
    EXPECT_EQ(refund->fee, 2'000u);

    // Each pays its value less the fee to its own fresh change key.
    const Transaction& claim_tx = node.transaction_pool().at(claim->id);
    const Transaction& refund_tx = node.transaction_pool().at(refund->id);
    ASSERT_EQ(claim_tx.outputs.size(), 1u);
    ASSERT_EQ(refund_tx.outputs.size(), 1u);
    EXPECT_EQ(claim_tx.outputs[0].value, claimable.value - 1'000);
    EXPECT_EQ(refund_tx.outputs[0].value, refundable.value - 2'000);
    EXPECT_NE(claim_tx.outputs[0].owner, refund_tx.outputs[0].owner);
    EXPECT_TRUE(node.reserved_inputs().contains(lock_outpoint(2)));
    EXPECT_TRUE(node.reserved_inputs().contains(lock_outpoint(3)));

    // A second claim finds its lock reserved, and leaves the cursor alone.
    const std::uint32_t before = wallet_->change_cursor();
    // The lock is found reserved before anything else is looked at, so the higher fee, 5,000
    // against 1,000, does not replace the pending claim.
    const auto again =
        wallet_->submit_htlc_spend(node, lock_outpoint(2), lock_condition(*wallet_, claimable), HtlcClaim{preimage}, 5'000);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "the HTLC output is already being spent by a pending transaction");
    EXPECT_EQ(wallet_->change_cursor(), before);
}

TEST_F(LongFixtureWallet, ClaimMatchesTheBranchsOwnAndItsBlockClearsIt) {
    // The block of the branch whose Ledger block carries the claim.
    const auto branch = wallet_branch();
    const consensus::HeartbeatBlock* claim_block = nullptr;
    const Transaction* fixture_claim = nullptr;
    // The loop variables are references into the fixture's blocks, so the two pointers stay valid
    // after the loop. A transaction is recognised by the witness of its first input; with several
    // matches the last would be kept.
    for (const auto& block : branch) {
        if (!block.sidecar) continue;
        for (const Transaction& tx : block.sidecar->transactions)
            if (std::holds_alternative<consensus::Witness::HtlcClaim>(tx.inputs[0].witness.value)) {
                claim_block = &block;
                fixture_claim = &tx;
            }
    }
    ASSERT_NE(claim_block, nullptr);
    // The node stops one block short of the claim, so the lock is still unspent and the claim's
    // own block is the next one it can take.
    auto node = open_long_node(dir_, claim_block->header.height - 1);
    const FixtureHtlcLock& claimed = WALLET_HTLC_LOCKS[0];
    // The result is compared with the branch's own claim as a whole, so the fee of 1,000 has to be
    // the one used there: another fee would change the output value.
    const auto claim = wallet_->submit_htlc_spend(node, lock_outpoint(0), lock_condition(*wallet_, claimed),
                                                  HtlcClaim{ozra::testing::fixture_htlc_preimage(claimed.name)}, 1'000);
    ASSERT_TRUE(claim) << claim.error().to_string();
    // The restored wallet skips the change keys that hold outputs, as the
    // miner's wallet did: the same transaction, byte for byte.
    EXPECT_EQ(node.transaction_pool().at(claim->id), *fixture_claim);
    // The block carries the very transaction that is pending. Accepting it takes the claim out of
    // the pool and drops its reservation, since the lock is now spent on the chain.
    ASSERT_TRUE(node.submit_block(*claim_block, NO_CLOCK));
    EXPECT_FALSE(node.transaction_pool().contains(claim->id));
    EXPECT_FALSE(node.reserved_inputs().contains(lock_outpoint(0)));
}

}  // namespace
}  // namespace ozra::app::wallet_commands::test
