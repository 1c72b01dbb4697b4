// Transfers, HTLC checks and tickets over a node on the fixture chain with
// the fixture miner's wallet: the order of the checks, the refusals, the
// relay, and that two transfers never share an input.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "app/operator_api/ledger_actions.hpp"
#include "app/runtime/runtime.hpp"
#include "base/hex.hpp"
#include "consensus/ed25519.hpp"
#include "miners/miner_fixture.hpp"
#include "support/filled.hpp"

namespace ozra::app::operator_api {
namespace {

namespace cn = consensus_node::test;
namespace rt_test = runtime::test;

using ozra::test::filled;

// The checks that need no node come first: lock conditions, the choice between claim and refund,
// and the JSON form of a condition are called with plain values. The LedgerActions fixture then
// runs each request to its end on a runtime, with a context that carries the node and a callback
// for the wallet. Refusals are compared by status and message, so a request with more than one
// fault shows which check runs first. Pool, wallet and relay lists last for a whole test, so a
// later request meets what an earlier one left.
TEST(HtlcLockChecks, ActivationWindowCurvePointAndOwnKey) {
    cn::fixture();  // the testnet: version-4 transactions from height 100
    const auto& testnet = consensus::chain_params();
    // The table below is worked out for this height; other parameters should stop the test here
    // instead of failing case by case.
    ASSERT_EQ(testnet.v4_transaction_height, 100u);
    const Hash32 counterparty = cn::keys().recipient.public_key();
    const Hash32 own = cn::keys().miner.public_key();
    Hash32 off_curve = filled(0xff);  // y above the field prime
    ASSERT_FALSE(consensus::ed25519_public_key_decodes(off_curve));
    // This wallet always holds the refund key, so a case varies only the recipient and the
    // timeout.
    const auto lock = [&](const Hash32& recipient, std::uint64_t timeout) {
        return consensus::HtlcCondition{filled(1), {0, recipient}, {0, own}, timeout};
    };
    const Refusal early{400, "HTLCs can be spent from Heartbeat 100 on; lock one after that"};
    struct Case {
        std::uint64_t tip;
        Hash32 recipient;
        std::uint64_t timeout;
        std::optional<Refusal> refusal;
    };
    // Both ends are allowed and count from the tip: at 200 the window is 260 to 40,520, so 259 and
    // 40,521 are refused.
    const auto window = [](std::uint64_t h) {
        return Refusal{400, "the HTLC timeout must lie between Heartbeat " + std::to_string(h + 60) + " and " +
                                std::to_string(h + 40'320)};
    };
    // With activation at 100, tip 101 is still too early and 102 is the first to pass. The early
    // cases use a timeout of exactly tip plus 60, so the window cannot be what refuses them. In
    // the last case tip plus 40,320 does not fit in 64 bits; a timeout 100 above the tip must
    // still pass, so the upper bound may not wrap round to a small number.
    const std::vector<Case> cases = {
        {101, counterparty, 161, early},
        {0, counterparty, 60, early},
        {102, counterparty, 162, std::nullopt},
        {200, counterparty, 259, window(200)},
        {200, counterparty, 260, std::nullopt},
        {200, counterparty, 40'520, std::nullopt},
        {200, counterparty, 40'521, window(200)},
        // The window comes before the key checks, the curve before the own key.
        {200, off_curve, 259, window(200)},
        {200, off_curve, 260, Refusal{400, "the HTLC recipient is not a valid Ed25519 public key"}},
        {200, own, 260, Refusal{400, "the HTLC recipient must be the counterparty's key, not this wallet's"}},
        {UINT64_MAX - 100, counterparty, UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto checked = check_htlc_lock(lock(c.recipient, c.timeout), c.tip, own, testnet);
        // An assertion, not an expectation: reading error() below is valid only when the check
        // really refused.
        ASSERT_EQ(checked.has_value(), !c.refusal) << c.tip << " " << c.timeout;
        if (c.refusal) {
            EXPECT_EQ(checked.error(), *c.refusal) << c.tip << " " << c.timeout;
        }
    }
}

TEST(HtlcSpendBranch, PreimageRulesComeFirst) {
    EXPECT_EQ(htlc_spend_branch(true, std::nullopt).error(), (Refusal{400, "claiming an HTLC needs its preimage"}));
    // A refund is refused because a preimage was given at all, before its form is looked at.
    EXPECT_EQ(htlc_spend_branch(false, std::string()).error(), (Refusal{400, "a refund takes no preimage"}));
    // Length is checked before digits: 63 characters fail as the wrong size, while 64 characters
    // ending in g get as far as the digit check.
    EXPECT_EQ(htlc_spend_branch(true, std::string(63, 'a')).error(),
              (Refusal{400, "preimage must be a 32-byte hexadecimal value"}));
    EXPECT_EQ(htlc_spend_branch(true, std::string(63, 'a') + "g").error(),
              (Refusal{400, "preimage contains invalid hexadecimal data"}));
    // Upper-case digits are accepted: 64 times A decodes to 32 bytes of 0xaa.
    const auto claim = htlc_spend_branch(true, std::string(64, 'A'));
    ASSERT_TRUE(claim);
    EXPECT_EQ(std::get<wallet_commands::HtlcClaim>(*claim).preimage, filled(0xaa));
    EXPECT_TRUE(std::holds_alternative<wallet_commands::HtlcRefund>(*htlc_spend_branch(false, std::nullopt)));
}

TEST(HtlcConditionJson, RoundTripAndLabels) {
    const consensus::HtlcCondition condition{filled(1), {0, filled(2)}, {0, filled(3)}, 777};
    const HtlcConditionJson json = HtlcConditionJson::from_condition(condition);
    std::string ones;
    for (int i = 0; i < 32; ++i) ones += "01";
    EXPECT_EQ(json.payment_hash, ones);
    EXPECT_EQ(*json.to_condition(), condition);
    HtlcConditionJson bad = json;
    // Dropping one character leaves 63 digits, and the message names the field at fault.
    bad.recipient.pop_back();
    EXPECT_EQ(bad.to_condition().error().message, "recipient key must be a 32-byte hexadecimal value");
    // Starts again from the good copy, so that the refund key is the only bad field and the
    // recipient's message cannot come first.
    bad = json;
    bad.refund[10] = 'x';
    EXPECT_EQ(bad.to_condition().error().message, "refund key contains invalid hexadecimal data");
}

class LedgerActions : public ::testing::Test {
protected:
    // A locked wallet is a callback that returns null; the context itself is otherwise the same.
    // Making a context also has published_ follow the node, which the relay lists read from, so a
    // test makes one before it expects anything relayed.
    LedgerContext context(bool unlocked = true) {
        LedgerContext c;
        c.node = node_;
        c.wallet = [w = unlocked ? wallet_ : nullptr] { return w; };
        published_.follow(rt_, node_);
        return c;
    }
    // The fee defaults to 10,000, the figure the transfer test expects back in its answer.
    LedgerTransactionRequest pay(std::string recipient, std::uint64_t amount, std::uint64_t fee = 10'000) {
        return {std::move(recipient), amount, fee};
    }

    ozra::test::TempDir dir_;
    runtime::Runtime rt_{2};
    node_tasks::SharedNode node_ = node_tasks::test::open_shared_node(dir_, cn::main_up_to(30));
    std::shared_ptr<const wallet_commands::Wallet> wallet_ = miners::test::fixture_miner_wallet();
    // Must stay above the two relay lists: members are built in declaration order, and both take a
    // reference to this one.
    miners::test::Published published_;
    miners::test::Relayed<consensus::Transaction> relayed_{published_, &miners::test::Published::transactions};
    miners::test::Relayed<consensus::TicketTransaction> relayed_tickets_{published_,
                                                                        &miners::test::Published::all_tickets};
    const std::string recipient_ = hex(cn::address_of(cn::keys().recipient));
};

TEST_F(LedgerActions, TransferRefusals) {
    // Locked comes before the recipient is read.
    EXPECT_EQ(rt_test::run_within(rt_, submit_transaction(context(false), pay("zz", 1))).error(),
              (Refusal{423, "wallet is locked"}));
    // Cutting the first character leaves 63 digits, so the length check answers.
    EXPECT_EQ(rt_test::run_within(rt_, submit_transaction(context(), pay(recipient_.substr(1), 1))).error(),
              (Refusal{400, "recipient must be a 32-byte hexadecimal value"}));
    EXPECT_EQ(rt_test::run_within(rt_, submit_transaction(context(), pay(recipient_, 0))).error(),
              (Refusal{400, "Ledger amount must be positive"}));
    // The amount fits in 64 bits but amount plus fee does not; wrapped round, the sum would be 0
    // and look affordable.
    EXPECT_EQ(rt_test::run_within(rt_, submit_transaction(context(), pay(recipient_, UINT64_MAX, 1))).error(),
              (Refusal{400, "amount overflow"}));
    // This sum does not overflow, so the request gets past the plain checks and fails on the
    // wallet's coins.
    EXPECT_EQ(rt_test::run_within(rt_, submit_transaction(context(), pay(recipient_, 4'000'000'000'000'000))).error(),
              (Refusal{400, "insufficient available balance"}));
    // None of the refusals above may have put a transaction on the wire.
    EXPECT_TRUE(relayed_.empty());
}

TEST_F(LedgerActions, TwoTransfersNeverShareAnInputAndEachIsRelayed) {
    std::string upper = recipient_;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto first = rt_test::run_within(rt_, submit_transaction(context(), pay(upper, 600'000)));
    ASSERT_TRUE(first) << first.error().message;
    // The first transfer is still unconfirmed here, so coin choice has to leave out what the pool
    // already spends and not only what the tip state lacks.
    const auto second = rt_test::run_within(rt_, submit_transaction(context(), pay(recipient_, 600'000)));
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_EQ(relayed_.size(), 2u);
    EXPECT_EQ(*first, R"({"id":")" + hex(consensus::transaction_id(relayed_[0])) + R"(","fee":10000})");
    // One set spans both transactions: insert reports false for an outpoint already present,
    // whichever transfer brought it.
    std::set<consensus::OutPoint> inputs;
    for (const auto& tx : relayed_)
        for (const auto& input : tx.inputs) EXPECT_TRUE(inputs.insert(input.previous_output).second);
}

// Transfers sign outside the node mutex, between two holds of it: started
// together, each chooses coins and a change address the others did not, so
// none is refused for an input another one took.
TEST_F(LedgerActions, ConcurrentTransfersChooseApartAndAreAllAdmitted) {
    constexpr int TRANSFERS = 4;
    using Slot = std::optional<Answer<std::string>>;
    // Each slot is shared with its task, so a task still running after a failed assertion writes
    // to memory that is alive.
    std::vector<std::shared_ptr<Slot>> answers;
    for (int i = 0; i < TRANSFERS; ++i) answers.push_back(std::make_shared<Slot>());
    const LedgerContext shared = context();
    std::vector<runtime::TaskHandle> tasks;
    // Started while the node is held, so that all of them queue for it at once.
    rt_test::run_within(rt_, [](node_tasks::SharedNode node, std::vector<runtime::TaskHandle>& out,
                                const std::vector<std::shared_ptr<Slot>>& slots, LedgerContext c,
                                LedgerTransactionRequest request) -> boost::asio::awaitable<void> {
        // Held until this coroutine returns, by which time the four tasks have been spawned; none
        // can get the node before that.
        auto held = co_await node->lock();
        const auto executor = co_await boost::asio::this_coro::executor;
        for (const auto& slot : slots) {
            // Context, request and slot are parameters, so the coroutine frame owns them after the
            // loop has moved on and the lambda is gone.
            out.push_back(runtime::spawn(executor, [](LedgerContext c, LedgerTransactionRequest r,
                                                      std::shared_ptr<Slot> into) -> boost::asio::awaitable<void> {
                auto submitting = submit_transaction(std::move(c), std::move(r));
                into->emplace(co_await std::move(submitting));
            }(c, request, slot)));
        }
    }(node_, tasks, answers, shared, pay(recipient_, 600'000)));
    // A task that ended any other way could leave its slot unset, so this is checked before the
    // answers are read.
    for (const auto& task : tasks) EXPECT_EQ(rt_test::join_within(rt_, task), runtime::TaskEnd::completed);

    for (const auto& answer : answers) {
        // Two layers are checked: that the task wrote an answer, and then that the answer is not a
        // refusal.
        ASSERT_TRUE(answer->has_value());
        ASSERT_TRUE(**answer) << (*answer)->error().message;
    }
    const auto pending = node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& n) {
        return n.pending_transactions();
    });
    // All four must be in the pool together, since admitted one after another they could still
    // have pushed each other out.
    ASSERT_EQ(pending.size(), static_cast<std::size_t>(TRANSFERS));
    std::set<consensus::OutPoint> inputs;
    std::set<Hash32> change;
    for (const auto& tx : pending) {
        for (const auto& input : tx.inputs) EXPECT_TRUE(inputs.insert(input.previous_output).second);
        // Output 0 pays the recipient and output 1 is the change, so without a second output the
        // next line would read past the end.
        ASSERT_EQ(tx.outputs.size(), 2u);
        EXPECT_TRUE(change.insert(tx.outputs[1].owner).second) << "a change address handed out twice";
    }
}

TEST_F(LedgerActions, LockBeforeActivationChoosesNoCoins) {
    const HtlcLockRequest request{hex(cn::keys().recipient.public_key()), 1'000'000, hex(filled(5)), 100, 10'000};
    // The locked wallet is reported although the chain, at height 30, would refuse the lock as
    // well.
    EXPECT_EQ(rt_test::run_within(rt_, lock_htlc(context(false), request)).error(), (Refusal{423, "wallet is locked"}));
    EXPECT_EQ(rt_test::run_within(rt_, lock_htlc(context(), request)).error(),
              (Refusal{400, "HTLCs can be spent from Heartbeat 100 on; lock one after that"}));
    HtlcLockRequest bad_hash = request;
    // The malformed hash is reported although activation is still ahead, so the request is decoded
    // before the chain's height is considered.
    bad_hash.payment_hash = "00";
    EXPECT_EQ(rt_test::run_within(rt_, lock_htlc(context(), bad_hash)).error(),
              (Refusal{400, "payment hash must be a 32-byte hexadecimal value"}));
    // A refused lock leaves nothing behind in the pool.
    EXPECT_TRUE(node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& n) {
        return n.transaction_pool().empty();
    }));
}

TEST_F(LedgerActions, SwapKeysPerPaymentHash) {
    std::string upper;
    for (int i = 0; i < 32; ++i) upper += "AB";
    const auto a = rt_test::run_within(rt_, swap_key(context(), {hex(filled(0xab))}));
    // The same 32 bytes as the first request, in upper case: the key follows from the decoded
    // hash, not from its text, so both answers must agree.
    const auto again = rt_test::run_within(rt_, swap_key(context(), {upper}));
    const auto b = rt_test::run_within(rt_, swap_key(context(), {hex(filled(6))}));
    ASSERT_TRUE(a && again && b);
    EXPECT_EQ(*a, *again);
    EXPECT_NE(*a, *b);
    // The expected key is asked of the wallet directly, which ties the answer to the wallet's own
    // derivation for this payment hash.
    EXPECT_EQ(*a, R"({"public_key":")" + hex(wallet_->swap_signing_key(filled(0xab)).public_key()) + R"("})");
    EXPECT_EQ(rt_test::run_within(rt_, swap_key(context(false), {hex(filled(5))})).error().status, 423u);
}

TEST_F(LedgerActions, SpendChecksAndTheChangeCursor) {
    const HtlcConditionJson condition =
        HtlcConditionJson::from_condition({filled(1), {0, filled(2)}, {0, filled(3)}, 500});
    // Well formed except for the preimage, which a claim needs and this one lacks.
    const HtlcSpendRequest claim{hex(filled(9)), 0, condition, 1'000, std::nullopt};
    // The preimage rule comes before the locked wallet.
    EXPECT_EQ(rt_test::run_within(rt_, spend_htlc(context(false), claim, true)).error(),
              (Refusal{400, "claiming an HTLC needs its preimage"}));
    HtlcSpendRequest refund = claim;
    refund.preimage = hex(filled(4));
    EXPECT_EQ(rt_test::run_within(rt_, spend_htlc(context(false), refund, false)).error(),
              (Refusal{400, "a refund takes no preimage"}));
    // With the preimage gone the request is a proper refund, so the next check in line, the locked
    // wallet, is the one that answers.
    refund.preimage.reset();
    EXPECT_EQ(rt_test::run_within(rt_, spend_htlc(context(false), refund, false)).error().status, 423u);
    // With the wallet open the transaction id is decoded next; only a well-formed id gets as far
    // as the node.
    refund.transaction_id = "xyz";
    EXPECT_EQ(rt_test::run_within(rt_, spend_htlc(context(), refund, false)).error(),
              (Refusal{400, "transaction id must be a 32-byte hexadecimal value"}));
    refund.transaction_id = hex(filled(9));
    // The cursor is brought level with the node first. Otherwise a sync inside the request could
    // move it, and the comparison below could not tell that from an address used up.
    const std::uint32_t cursor_after_sync = node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& n) {
        wallet_->sync_change_cursor(n);
        return wallet_->change_cursor();
    });
    // The id is well formed but names no output on the chain, so the refusal comes from the node's
    // state.
    EXPECT_EQ(rt_test::run_within(rt_, spend_htlc(context(), refund, false)).error(),
              (Refusal{400, "the HTLC output is not unspent"}));
    // A refused spend must not use up a change address.
    EXPECT_EQ(wallet_->change_cursor(), cursor_after_sync);
}

TEST_F(LedgerActions, TicketsTakeAFreshSeedDrawnOutsideTheMutex) {
    LedgerContext locked = context(false);
    bool drawn = false;
    locked.random_seed = [&] {
        drawn = true;
        return std::optional<Hash32>{filled(1)};
    };
    EXPECT_EQ(rt_test::run_within(rt_, submit_ticket(locked, {4'000'000, 20, 5'000})).error().status, 423u);
    // The wallet check comes before the draw, so a locked wallet never asks for randomness.
    EXPECT_FALSE(drawn);

    LedgerContext broken = context();
    // A missing seed ends the request with a 500; no ticket goes out with a substitute.
    broken.random_seed = [] { return std::optional<Hash32>{}; };
    EXPECT_EQ(rt_test::run_within(rt_, submit_ticket(broken, {4'000'000, 20, 5'000})).error(),
              (Refusal{500, "secure randomness is unavailable"}));

    // Both requests are identical and use the context's default source, so a difference between
    // the tickets has to come from what the node draws or chooses itself.
    const auto first = rt_test::run_within(rt_, submit_ticket(context(), {4'000'000, 20, 5'000}));
    const auto second = rt_test::run_within(rt_, submit_ticket(context(), {4'000'000, 20, 5'000}));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(*first, *second);
    ASSERT_EQ(relayed_tickets_.size(), 2u);
    // Different ids could come from different inputs alone, so the seeds are compared as well.
    EXPECT_NE(relayed_tickets_[0].lottery_seed, relayed_tickets_[1].lottery_seed);
    // Only the fee is zero here, which shows that a positive expenditure does not make up for it.
    EXPECT_EQ(rt_test::run_within(rt_, submit_ticket(context(), {1, 20, 0})).error(),
              (Refusal{400, "ticket expenditure and fee must both be positive"}));
}

}  // namespace
}  // namespace ozra::app::operator_api
