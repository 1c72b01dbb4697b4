// Mining tickets: the operator's (largest first, change to a change key) and
// the Ledger miner's automatic ones (outpoint order, change to the root
// address), the checks around signing, and submissions through a node.

#include <gtest/gtest.h>

#include "consensus/tickets.hpp"
#include "support/temp_dir.hpp"
#include "wallet_node.hpp"

namespace ozra::app::wallet_commands::test {
namespace {

using consensus::ConsensusState;
using consensus::TicketTransaction;

// These tests build tickets straight from a state, without a node, and hand the finished ones to
// consensus validation. Each test has its own wallet, so the change cursor starts at 0 unless the
// test sets it; several checks count on that.
class Tickets : public OnFixtureTip {
protected:
    // 1, 2, 3 and 100 OZRA; the id bytes run against the values.
    ConsensusState funded() const {
        // The wallet holds 106 OZRA in all. By value the order is 100, 3, 2, 1, and by outpoint it
        // is the same here, so the two builders differ in which outputs they take and where the
        // change goes.
        return with_outputs(*tip_, {{0x04, 0, key_address(wallet_->child_key(CHANGE_BRANCH, 9)), 1 * COIN},
                                    {0x03, 0, key_address(wallet_->root_key()), 2 * COIN},
                                    {0x02, 0, key_address(wallet_->child_key(RECEIVE_BRANCH, 0)), 3 * COIN},
                                    {0x01, 0, key_address(wallet_->root_key()), 100 * COIN}});
    }
    // The default duration of 20 lies inside the accepted range; ConsensusRefusalsAfterSigning
    // passes values outside it.
    TicketRequest request(std::uint64_t budget, std::uint64_t fee, std::uint64_t duration = 20) const {
        return TicketRequest{wallet_->root_key().public_key(), Hash32{7, 7}, budget, duration, fee};
    }
    // Validation of a list returns the sum of its fees, so with a single ticket the result must be
    // that ticket's own fee. The ASSERT needs a function returning void, and when it fails it
    // leaves only this helper: the calling test goes on.
    static void expect_valid(const ConsensusState& state, const TicketTransaction& ticket, std::uint64_t fee) {
        const auto checked = consensus::validate_pending_tickets(state, std::span<const TicketTransaction>(&ticket, 1));
        ASSERT_TRUE(checked) << checked.error().to_string();
        EXPECT_EQ(*checked, fee);
    }

    std::unique_ptr<Wallet> wallet_ = fresh_wallet(3);
};

// Both builders must give the same answer to each bad request. Zero in either figure is refused
// first, then a sum beyond 64 bits, such as the maximum plus 1, and only then is the balance
// looked at.
TEST_F(Tickets, BudgetAndFeeAreCheckedBeforeAnySelection) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::tuple<std::uint64_t, std::uint64_t, const char*> cases[] = {
        {1, 0, "ticket expenditure and fee must both be positive"},
        {0, 1, "ticket expenditure and fee must both be positive"},
        {0, 0, "ticket expenditure and fee must both be positive"},
        {max, 1, "amount overflow"},
        {1, max, "amount overflow"},
        {COIN, 1, "insufficient available balance"},  // the wallet owns nothing on the tip
    };
    for (const auto& [budget, fee, message] : cases) {
        // The cursor starts away from 0, so a builder that moved it or reset it on failure would
        // show. A refused request must not use up a change key.
        wallet_->set_change_cursor(4);
        const auto ticket = wallet_->build_ticket(*tip_, {}, request(budget, fee));
        ASSERT_FALSE(ticket);
        EXPECT_EQ(ticket.error().to_string(), message);
        const auto automatic = wallet_->build_consolidating_ticket(*tip_, {}, request(budget, fee));
        ASSERT_FALSE(automatic);
        EXPECT_EQ(automatic.error().to_string(), message);
        EXPECT_EQ(wallet_->change_cursor(), 4u);
    }
}

TEST_F(Tickets, OperatorTicketSpendsLargestFirstWithChangeToAChangeKey) {
    const ConsensusState state = funded();
    // 100 + 3 exactly: no change and no key taken.
    const auto exact = wallet_->build_ticket(state, {}, request(103 * COIN - 1'000, 1'000));
    ASSERT_TRUE(exact) << exact.error().to_string();
    EXPECT_EQ(input_values(state, *exact), (std::vector<std::uint64_t>{100 * COIN, 3 * COIN}));
    EXPECT_FALSE(exact->change);
    EXPECT_EQ(wallet_->change_cursor(), 0u);
    expect_valid(state, *exact, 1'000);

    const auto with_change = wallet_->build_ticket(state, {}, request(101 * COIN, 1'000));
    ASSERT_TRUE(with_change) << with_change.error().to_string();
    EXPECT_EQ(input_values(state, *with_change), (std::vector<std::uint64_t>{100 * COIN, 3 * COIN}));
    ASSERT_TRUE(with_change->change);
    // The inputs hold 103 OZRA; 101 go to the budget and 1'000 units to the fee, which leaves 2
    // OZRA less 1'000. The change goes to index 0, and the cursor then points to index 1.
    EXPECT_EQ(*with_change->change, (consensus::Output{key_address(wallet_->child_key(CHANGE_BRANCH, 0)), 2 * COIN - 1'000}));
    EXPECT_EQ(wallet_->change_cursor(), 1u);
    EXPECT_EQ(with_change->version, 3);
    EXPECT_EQ(with_change->budget, 101 * COIN);
    EXPECT_EQ(with_change->duration, 20u);
    EXPECT_EQ(with_change->mining_public_key, wallet_->root_key().public_key());
    EXPECT_EQ(with_change->lottery_seed, (Hash32{7, 7}));
    expect_valid(state, *with_change, 1'000);
}

TEST_F(Tickets, AutomaticTicketSpendsInOutpointOrderWithChangeToTheRootAddress) {
    const ConsensusState state = funded();
    // Any value other than 0 would do: it shows that a ticket with change to the root address
    // takes no key from the change branch.
    wallet_->set_change_cursor(5);
    // 50 OZRA: the 100 is needed, then 1 and 2 fill while the 3 stays.
    const auto ticket = wallet_->build_consolidating_ticket(state, {}, request(50 * COIN - 1'000, 1'000));
    ASSERT_TRUE(ticket) << ticket.error().to_string();
    EXPECT_EQ(input_values(state, *ticket), (std::vector<std::uint64_t>{100 * COIN, 2 * COIN, 1 * COIN}));
    ASSERT_TRUE(ticket->change);
    // The inputs hold 103 OZRA, and budget plus fee are exactly 50, so 53 come back.
    EXPECT_EQ(*ticket->change, (consensus::Output{key_address(wallet_->root_key()), 53 * COIN}));
    EXPECT_EQ(wallet_->change_cursor(), 5u);
    expect_valid(state, *ticket, 1'000);
}

TEST_F(Tickets, ConsensusRefusalsAfterSigning) {
    const ConsensusState state = funded();
    // These are the values just outside the range at either end: 0 and 1441 are both refused. The
    // balance is ample, so the duration alone is at fault.
    for (std::uint64_t duration : {std::uint64_t{0}, std::uint64_t{1441}}) {
        const auto ticket = wallet_->build_ticket(state, {}, request(COIN, 1'000, duration));
        ASSERT_FALSE(ticket);
        EXPECT_EQ(ticket.error().to_string(), "ticket duration out of range");
    }
    // The wallet can pay this amount easily; the budget itself is too small for consensus.
    const auto small = wallet_->build_ticket(state, {}, request(999'999, 1'000));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().to_string(), "ticket budget below consensus minimum");

    // Inputs handed in by the caller: one the state lacks, one no cached key owns.
    const TicketRequest q = request(2 * COIN, 1'000);
    const SigningKey root = wallet_->root_key();
    // The plain tip lacks the output at 0x01 that funded() would add. The total passed by the
    // caller does not stand in for it: the output is looked up in the state.
    const auto missing = wallet_->build_ticket_from_inputs(*tip_, q, 2 * COIN + 1'000,
                                                           {{extra_outpoint(0x01), root}}, 100 * COIN, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing ticket input");
    // Here the state does hold the output, so the refusal comes from the key. Index 1000 lies
    // outside the wallet's cache, and handing over the matching key along with the outpoint does
    // not help.
    const SigningKey uncached = wallet_->child_key(RECEIVE_BRANCH, 1000);
    const ConsensusState foreign = with_outputs(*tip_, {{0x09, 0, key_address(uncached), 3 * COIN}});
    const auto unavailable = wallet_->build_ticket_from_inputs(foreign, q, 2 * COIN + 1'000,
                                                               {{extra_outpoint(0x09), uncached}}, 3 * COIN, Hash32{});
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().to_string(), "selected ticket input key is unavailable");
}

// Unlike expect_valid, this one leaves the fee unchecked; the tests through a node compare the fee
// that admission reports.
void expect_valid_alone(const ConsensusState& state, const TicketTransaction& ticket) {
    const auto checked = consensus::validate_pending_tickets(state, std::span<const TicketTransaction>(&ticket, 1));
    EXPECT_TRUE(checked) << checked.error().to_string();
}

// The wallet's root key owns payouts on the node's chain, so tickets can be funded without added
// outputs. The directory belongs to the fixture while each test keeps its node as a local, so the
// node is gone before the directory is.
class TicketsThroughNode : public ::testing::Test {
protected:
    TicketRequest request(std::uint64_t budget, std::uint64_t fee) const {
        return TicketRequest{wallet_->root_key().public_key(), Hash32{9}, budget, 30, fee};
    }
    ozra::test::TempDir dir_;
    std::unique_ptr<Wallet> wallet_ = miner_wallet();
};

// The operator's ticket goes through submit_ticket, which chooses, signs and submits in one call.
// The automatic one is built from the tip state and the node's reserved inputs and then submitted
// by hand, with the first ticket still pending.
TEST_F(TicketsThroughNode, OperatorAndAutomaticTicketsAreAdmitted) {
    auto node = open_node(dir_, 30);
    const auto bought = wallet_->submit_ticket(node, request(COIN, 2'000));
    ASSERT_TRUE(bought) << bought.error().to_string();
    EXPECT_EQ(bought->fee, 2'000u);
    ASSERT_TRUE(node.ticket_pool().contains(bought->id));
    const TicketTransaction& pending = node.ticket_pool().at(bought->id);
    expect_valid_alone(node.tip_state(), pending);
    ASSERT_TRUE(pending.change);
    EXPECT_EQ(pending.change->owner, key_address(wallet_->child_key(CHANGE_BRANCH, 0)));

    // The Ledger miner's way: size with the largest budget, then build.
    wallet_->sync_change_cursor(node);
    const std::uint64_t cursor = wallet_->change_cursor();
    const auto budget = wallet_->maximum_consolidating_ticket_budget(node.tip_state(), node.reserved_inputs(), 1'000);
    ASSERT_TRUE(budget);
    // This makes sure that a third of the budget is still at least 1 OZRA. Asking for only a third
    // also leaves a surplus, which the change check below relies on.
    ASSERT_GT(*budget, 3 * COIN);
    const auto automatic =
        wallet_->build_consolidating_ticket(node.tip_state(), node.reserved_inputs(), request(*budget / 3, 1'000));
    ASSERT_TRUE(automatic) << automatic.error().to_string();
    expect_valid_alone(node.tip_state(), *automatic);
    ASSERT_TRUE(automatic->change);
    EXPECT_EQ(automatic->change->owner, key_address(wallet_->root_key()));
    EXPECT_EQ(wallet_->change_cursor(), cursor);
    // Strictly rising outpoints prove the order and also that no input appears twice.
    for (std::size_t i = 1; i < automatic->inputs.size(); ++i)
        EXPECT_LT(automatic->inputs[i - 1].previous_output, automatic->inputs[i].previous_output);
    const auto admitted = node.submit_ticket(*automatic);
    ASSERT_TRUE(admitted) << admitted.error().to_string();
    EXPECT_EQ(*admitted, 1'000u);
}

TEST_F(TicketsThroughNode, RefusalPutsTheCursorBack) {
    // With room for one ticket, a second submission has to outbid the first or be refused.
    auto node = open_node(dir_, 30, consensus_node::PoolLimits{.max_tickets = 1});
    const auto first = wallet_->submit_ticket(node, request(COIN, 50'000));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(wallet_->change_cursor(), 1u);
    // Both are copies, taken so that the node's state after the refusal can be compared with its
    // state before.
    const auto pool = node.ticket_pool();
    const auto reserved = node.reserved_inputs();

    // The refused ticket needed change, for which a key is taken before the node answers. The
    // cursor must return to 1, or each refusal would leave a gap in the change branch.
    const auto refused = wallet_->submit_ticket(node, request(COIN, 1'000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "ticket mempool is full of tickets paying at least as much per byte");
    EXPECT_EQ(node.ticket_pool(), pool);
    EXPECT_EQ(node.reserved_inputs(), reserved);
    EXPECT_EQ(wallet_->change_cursor(), 1u);

    // The higher fee gets this ticket into the full pool. Its change goes to index 1, the key that
    // the refused ticket had taken and given back.
    const auto better = wallet_->submit_ticket(node, request(COIN, 100'000));
    ASSERT_TRUE(better) << better.error().to_string();
    EXPECT_EQ(node.ticket_pool().at(better->id).change->owner, key_address(wallet_->child_key(CHANGE_BRANCH, 1)));
}

// Tickets chosen under one hold and signed outside it: until each is dropped,
// no other submission of the wallet chooses its inputs or its change address.
TEST_F(TicketsThroughNode, PreparedTicketsHoldTheirInputsAndChangeUntilDropped) {
    auto node = open_node(dir_, 30);
    // A set allows the tickets to be compared by what they spend, whatever the order of their
    // inputs.
    const auto inputs_of = [](const TicketTransaction& ticket) {
        std::set<consensus::OutPoint> out;
        for (const auto& input : ticket.inputs) out.insert(input.previous_output);
        return out;
    };
    // The optionals let the test drop each prepared ticket at a chosen moment with reset(), before
    // the end of its scope.
    auto first = std::make_optional(*wallet_->prepare_ticket(node, request(COIN, 2'000)));
    auto second = std::make_optional(*wallet_->prepare_ticket(node, request(COIN, 2'000)));
    // Copies are needed because the comparisons below go on after the prepared tickets are
    // dropped.
    const TicketTransaction a = first->ticket.ticket;
    const TicketTransaction b = second->ticket.ticket;
    // The node knows nothing of either ticket yet. It is the wallet that remembers the chosen
    // inputs, and so the second choice avoids the first.
    EXPECT_TRUE(node.reserved_inputs().empty());
    std::set<consensus::OutPoint> held = inputs_of(a);
    for (const auto& input : inputs_of(b)) EXPECT_TRUE(held.insert(input).second) << "an input chosen twice";
    ASSERT_TRUE(a.change && b.change);
    EXPECT_EQ(a.change->owner, key_address(wallet_->child_key(CHANGE_BRANCH, 0)));
    EXPECT_EQ(b.change->owner, key_address(wallet_->child_key(CHANGE_BRANCH, 1)));

    // A transfer in one hold and the Ledger miner's ticket keep off them too.
    const auto transfer = wallet_->submit_transaction(node, consensus::key_address(fixture_recipient().public_key()),
                                                      COIN, 10'000);
    ASSERT_TRUE(transfer) << transfer.error().to_string();
    const consensus::Transaction& c = node.transaction_pool().at(transfer->id);
    for (const auto& input : c.inputs) EXPECT_FALSE(held.contains(input.previous_output));
    EXPECT_EQ(c.outputs.at(1).owner, key_address(wallet_->child_key(CHANGE_BRANCH, 2)));
    const auto automatic = wallet_->prepare_consolidating_ticket(node, request(3 * COIN, 1'000));
    ASSERT_TRUE(automatic) << automatic.error().to_string();
    for (const auto& input : automatic->ticket.ticket.inputs) EXPECT_FALSE(held.contains(input.previous_output));
    EXPECT_EQ(automatic->ticket.ticket.change->owner, key_address(wallet_->root_key()));
    // The two tickets and the transfer took indexes 0, 1 and 2. The Ledger miner's ticket returns
    // its change to the root address and takes none.
    EXPECT_EQ(wallet_->change_cursor(), 3u);

    // Signed outside any hold, the first is admitted as it was chosen.
    const auto signed_first = wallet_->sign_ticket(first->ticket);
    ASSERT_TRUE(signed_first) << signed_first.error().to_string();
    expect_valid_alone(node.tip_state(), *signed_first);
    const auto admitted = node.submit_ticket(*signed_first);
    ASSERT_TRUE(admitted) << admitted.error().to_string();
    EXPECT_EQ(*admitted, 2'000u);
    // Dropped only after admission: from then on the pending ticket in the node keeps these inputs
    // from being chosen, so there is no moment at which another choice could take them.
    first.reset();
    // The second given up: its inputs are free for the next choice.
    second.reset();
    const auto again = wallet_->prepare_ticket(node, request(COIN, 2'000));
    ASSERT_TRUE(again) << again.error().to_string();
    // The same request finds the same outputs again. This also shows that the inputs of the first
    // ticket stay taken after its hold is gone, since it had the first pick.
    EXPECT_EQ(inputs_of(again->ticket.ticket), inputs_of(b));
    // A refused one gives its change key back.
    wallet_->put_back_change_key(*again);
    EXPECT_EQ(wallet_->change_cursor(), again->cursor_before);
}

}  // namespace
}  // namespace ozra::app::wallet_commands::test

namespace ozra::app::wallet_commands::test {
namespace {

// The expected quote is worked out here from the tip state alone, apart from the wallet's own
// selection code. Without a wallet the call succeeds with an empty value, which is why the outer
// result and the inner one are checked separately.
TEST(TicketQuote, NoneWithoutAWalletElseThe32LargestFreeOutputsLessOneUnit) {
    ozra::test::TempDir dir;
    auto node = open_node(dir, 30);
    const auto none = ticket_quote(nullptr, node.tip_state(), node);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    const auto wallet = miner_wallet();
    // A pending transfer reserves some of the miner's outputs.
    ASSERT_TRUE(wallet->submit_transaction(node, consensus::key_address(fixture_recipient().public_key()), 5 * COIN, 10'000));
    std::vector<std::uint64_t> free_values;
    // Reserved outputs still stand in the tip state while the transfer is pending, so they have to
    // be left out by hand.
    for (const auto& [outpoint, output] : node.tip_state().utxos)
        if (output.owner == key_address(wallet->root_key()) && !node.reserved_inputs().contains(outpoint))
            free_values.push_back(output.value);
    // Without a reserved input the filter above would have nothing to leave out and the test would
    // prove less.
    ASSERT_FALSE(node.reserved_inputs().empty());
    // Sorting through reverse iterators puts the largest value first, so the loop can add up the
    // first 32, or fewer if the wallet has fewer.
    std::sort(free_values.rbegin(), free_values.rend());
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < free_values.size() && i < 32; ++i) expected += free_values[i];
    const auto quote = ticket_quote(wallet.get(), node.tip_state(), node);
    ASSERT_TRUE(quote);
    // The quote leaves one unit for the fee, the smallest that a ticket may pay, as a fee of zero
    // is refused.
    EXPECT_EQ(*quote, expected - 1);
}

}  // namespace
}  // namespace ozra::app::wallet_commands::test
