// HTLC claims and refunds with the wallet's swap key, in the order of their
// checks, and Ledger candidates signed with the root key.

#include <gtest/gtest.h>

#include "app/consensus_node/prepared_heartbeat.hpp"
#include "base/sha256.hpp"
#include "consensus/ledger_batch.hpp"
#include "support/temp_dir.hpp"
#include "wallet_node.hpp"

namespace ozra::app::wallet_commands::test {
namespace {

using consensus::ConsensusState;
using consensus::HtlcCondition;
using consensus::OutPoint;
using consensus::Transaction;

// Two conditions share one payment hash and the timeout 500, with the wallet's swap key on
// opposite sides: it is the recipient in claimable_ and the refund key holder in refundable_. One
// wallet can thus show both the allowed spend and the missing key for each branch.
class HtlcSpends : public OnFixtureTip {
protected:
    void SetUp() override {
        preimage_.fill(0x42);
        // The swap key is derived for a given payment hash, so the hash must be set before the key
        // is asked for.
        payment_hash_ = Sha256::digest(preimage_);
        const consensus::KeyRef swap{0, wallet_->swap_signing_key(payment_hash_).public_key()};
        const consensus::KeyRef other{0, fixture_recipient().public_key()};
        claimable_ = HtlcCondition{payment_hash_, swap, other, 500};
        refundable_ = HtlcCondition{payment_hash_, other, swap, 500};
    }
    // The two HTLC outputs of 2 OZRA each, on a tip at `height`.
    ConsensusState state_at(std::uint64_t height) const {
        ConsensusState state =
            with_outputs(*tip_, {{0x01, 0, consensus::Condition{claimable_}.address(), VALUE},
                                 {0x02, 0, consensus::Condition{refundable_}.address(), VALUE}});
        // Only the height is overwritten and no blocks are added, so a case can stand right at a
        // limit such as 499 or 500 while the outputs stay the same.
        state.height = height;
        return state;
    }

    static constexpr std::uint64_t VALUE = 2 * COIN;
    std::unique_ptr<Wallet> wallet_ = fresh_wallet(4);
    Hash32 preimage_{};
    Hash32 payment_hash_{};
    HtlcCondition claimable_, refundable_;
};

// Several cases carry more than one mistake, so the message shows which check comes first. The
// first row also has a wrong condition, preimage and fee, yet the reservation is what gets
// reported. The early refund and the wrong preimage both come with a fee equal to the value, which
// places those checks before the one on the fee.
TEST_F(HtlcSpends, RefusalsInTheOrderOfTheChecks) {
    const OutPoint claim_out = extra_outpoint(0x01), refund_out = extra_outpoint(0x02);
    // Differs from refundable_ in the timeout alone, 501 against 500, which is enough to give
    // another address than the one that owns the output.
    HtlcCondition later = refundable_;
    later.timeout_height = 501;
    Hash32 wrong_preimage = preimage_;
    // One flipped bit in the last byte gives a preimage whose SHA-256 no longer matches
    // payment_hash_.
    wrong_preimage[31] ^= 1;
    struct Case {
        const char* name;
        std::uint64_t height;
        std::set<OutPoint> reserved;
        OutPoint outpoint;
        HtlcCondition condition;
        HtlcSpendBranch branch;
        std::uint64_t fee;
        std::string message;
    };
    const Case cases[] = {
        {"reserved, whatever else is wrong", 10, {refund_out}, refund_out, later, HtlcClaim{wrong_preimage}, VALUE,
         "the HTLC output is already being spent by a pending transaction"},
        {"not unspent", 600, {}, extra_outpoint(0x03), refundable_, HtlcRefund{}, 1, "the HTLC output is not unspent"},
        {"another condition", 600, {}, refund_out, later, HtlcRefund{}, 1,
         "the HTLC condition does not match the output's owner"},
        {"refund without the refund key", 600, {}, claim_out, claimable_, HtlcRefund{}, 1,
         "this wallet does not hold the HTLC's refund key"},
        {"refund one Heartbeat early", 499, {}, refund_out, refundable_, HtlcRefund{}, VALUE,
         "the HTLC can be refunded from Heartbeat 500 on"},
        {"claim without the recipient key, right preimage", 300, {}, refund_out, refundable_, HtlcClaim{preimage_}, 1,
         "this wallet does not hold the HTLC's recipient key"},
        {"claim with a wrong preimage", 300, {}, claim_out, claimable_, HtlcClaim{wrong_preimage}, VALUE,
         "the preimage does not match the HTLC's payment hash"},
        {"fee equal to the value", 300, {}, claim_out, claimable_, HtlcClaim{preimage_}, VALUE,
         "the fee must be below the HTLC's value"},
        {"refund fee above the value", 500, {}, refund_out, refundable_, HtlcRefund{}, VALUE + 1,
         "the fee must be below the HTLC's value"},
    };
    for (const Case& c : cases) {
        // The cursor starts at 3 and must still be 3 after the refusal: a spend that fails one of
        // these checks uses up no change key.
        wallet_->set_change_cursor(3);
        const auto tx = wallet_->build_htlc_spend(state_at(c.height), c.reserved, c.outpoint, c.condition, c.branch, c.fee);
        ASSERT_FALSE(tx) << c.name;
        EXPECT_EQ(tx.error().to_string(), c.message) << c.name;
        EXPECT_EQ(wallet_->change_cursor(), 3u) << c.name;
    }
}

TEST_F(HtlcSpends, RefundFromTheTimeoutAndClaimWithThePreimage) {
    // Height 500 equals the timeout and is the first at which the refund is allowed; the table of
    // refusals has the same refund turned down at 499.
    const ConsensusState at_timeout = state_at(500);
    const auto refund = wallet_->build_htlc_spend(at_timeout, {}, extra_outpoint(0x02), refundable_, HtlcRefund{}, 1'000);
    ASSERT_TRUE(refund) << refund.error().to_string();
    EXPECT_EQ(refund->version, 4);
    ASSERT_EQ(refund->inputs.size(), 1u);
    EXPECT_EQ(refund->inputs[0].condition, consensus::Condition{refundable_});
    ASSERT_TRUE(std::holds_alternative<consensus::Witness::HtlcRefund>(refund->inputs[0].witness.value));
    EXPECT_EQ(refund->inputs[0].witness.signature().size(), 64u);
    ASSERT_EQ(refund->outputs.size(), 1u);
    // The whole value less the fee goes to one output on change key 0, which moves the cursor from
    // 0 to 1; the claim further down therefore pays to key 1.
    EXPECT_EQ(refund->outputs[0], (consensus::Output{key_address(wallet_->child_key(CHANGE_BRANCH, 0)), VALUE - 1'000}));
    EXPECT_EQ(wallet_->change_cursor(), 1u);
    // The consensus rules are asked as well, with the transaction as a batch of one. The check
    // returns the fee it worked out itself from the inputs and outputs.
    const auto fee = consensus::check_pending_ledger_batch(at_timeout, std::span<const Transaction>(&*refund, 1), 500);
    ASSERT_TRUE(fee);
    EXPECT_EQ(*fee, 1'000u);

    // A claim has no height condition of its own; a fee one below the value
    // leaves one base unit.
    const ConsensusState early = state_at(150);
    const auto claim = wallet_->build_htlc_spend(early, {}, extra_outpoint(0x01), claimable_, HtlcClaim{preimage_}, VALUE - 1);
    ASSERT_TRUE(claim) << claim.error().to_string();
    EXPECT_EQ(claim->version, 4);
    // get_if yields null when the witness holds another alternative, so the assertion has to come
    // before the preimage is read.
    const auto* witness = std::get_if<consensus::Witness::HtlcClaim>(&claim->inputs[0].witness.value);
    ASSERT_NE(witness, nullptr);
    EXPECT_EQ(witness->preimage, preimage_);
    EXPECT_EQ(claim->outputs[0], (consensus::Output{key_address(wallet_->child_key(CHANGE_BRANCH, 1)), 1}));
    EXPECT_EQ(wallet_->change_cursor(), 2u);
    EXPECT_TRUE(consensus::check_pending_ledger_batch(early, std::span<const Transaction>(&*claim, 1), 150));
}

TEST_F(HtlcSpends, ConsensusRefusalComesAfterTheKeyIsTaken) {
    // Version 4 is not yet valid below the testnet switch: the wallet builds
    // it anyway and the batch check refuses it with its own message.
    const auto tx = wallet_->build_htlc_spend(state_at(99), {}, extra_outpoint(0x01), claimable_, HtlcClaim{preimage_}, 1);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().to_string(), "invalid transaction shape");
    // Unlike a refusal by the wallet's own checks, this one costs a change key: the cursor went
    // from 0 to 1 for the output and is not put back.
    EXPECT_EQ(wallet_->change_cursor(), 1u);
}

// A default sidecar has no transactions and counts as the fallback block, which goes without a
// wallet signature, so the wallet returns an error and no signed copy.
TEST(SignCandidate, EmptySidecarIsRefused) {
    const auto wallet = fresh_wallet(5);
    const auto signed_empty = wallet->sign_candidate(consensus::Sidecar{});
    ASSERT_FALSE(signed_empty);
    EXPECT_EQ(signed_empty.error().to_string(), "the unsigned deadline fallback must not be wallet-signed");
}

TEST(SignCandidate, SignedCandidatePassesTheNodesPendingCheck) {
    // At main height 29 the fixture miner's ticket wins the next Ledger block.
    ozra::test::TempDir dir;
    // dir is declared before the node and so destroyed after it: the node is gone by the time its
    // directory is removed.
    auto node = open_node(dir, 29);
    const auto wallet = miner_wallet();
    const auto winners = node.next_winners();
    ASSERT_TRUE(winners);
    ASSERT_EQ((*winners)->winners.size(), 1u);

    // This only builds the transfer, which reaches the node inside the sidecar and not through the
    // pool. Passing the reserved inputs keeps the wallet off outputs that pending entries already
    // spend.
    const auto tx = wallet->build_transaction(node.tip_state(), node.reserved_inputs(),
                                              consensus::key_address(fixture_recipient().public_key()), 500'000, 7'000);
    ASSERT_TRUE(tx) << tx.error().to_string();
    consensus::Sidecar sidecar;
    // The winner's empty fallback supplies a header that fits the next block. Its transaction root
    // must then be replaced by the one over the single transfer, and this has to happen before
    // signing, which works from the finished header.
    sidecar.header = consensus_node::canonical_empty_fallback((*winners)->winners[0]).header;
    sidecar.transactions = {*tx};
    const Hash32 ids[] = {consensus::transaction_id(*tx)};
    sidecar.header.transactions_root = consensus::merkle_root(ids);
    // A placeholder of the right length. The candidate accepted below differs from this one in the
    // signature alone, so the refusal here comes from the signature's content.
    sidecar.header.signature = Bytes(64, 0xab);
    const auto stale = node.pending_candidate_fee(sidecar);
    EXPECT_FALSE(stale);

    const auto signed_sidecar = wallet->sign_candidate(sidecar);
    ASSERT_TRUE(signed_sidecar) << signed_sidecar.error().to_string();
    // Only the signature changed, to the miner's own over the signing digest.
    EXPECT_EQ(signed_sidecar->transactions, sidecar.transactions);
    // Two signatures made separately can be compared because Ed25519 signing is deterministic.
    EXPECT_EQ(signed_sidecar->header.signature, fixture_miner().sign(sidecar.header.signing_digest()));
    // With the placeholder put back, the candidate must equal the input as a whole, which also
    // catches a change in a header field not compared above.
    consensus::Sidecar unsigned_again = *signed_sidecar;
    unsigned_again.header.signature = sidecar.header.signature;
    EXPECT_EQ(unsigned_again, sidecar);

    const auto fee = node.pending_candidate_fee(*signed_sidecar);
    ASSERT_TRUE(fee) << fee.error().to_string();
    EXPECT_EQ(*fee, 7'000u);
    // The result can fail, and on success it carries a bool of its own, so both are checked.
    const auto admitted = node.submit_candidate(*signed_sidecar);
    ASSERT_TRUE(admitted) << admitted.error().to_string();
    EXPECT_TRUE(*admitted);
}

}  // namespace
}  // namespace ozra::app::wallet_commands::test
