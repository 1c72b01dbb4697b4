// Claims and refunds behind the real router on a loopback listener, over the
// long fixture's wallet_activity branch (tip 120), whose height-33 locks the
// restored fixture wallet can spend: one by its preimage, one past its
// timeout. What each success answers, what reaches the mempool and the relay,
// and which change key each spend pays.

#include <gtest/gtest.h>

#include "app/operator_api/routes.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "node_tasks/task_fixture.hpp"
#include "support/chain_fixture.hpp"
#include "operator_api/operator_options.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

namespace cn = app::consensus_node::test;
namespace op = app::operator_api;
using consensus::Transaction;

const std::string LOCK_TX = "7d0eb06e8d416b2635971ecb769c4e0c5121c52f58b41d9cceafa7538d77f970";
const std::string CLAIMABLE_PREIMAGE = "1850f7e4681bd44111e6ffc90bc51d680c419bdb073084b2f90c30d92754265f";

// The body of a claim or refund of output `index` of the lock transaction;
// `preimage` is put in as written (a JSON text or null), or left out.
std::string spend_body(const HttpHarness& harness, std::uint32_t index, std::uint64_t fee,
                       const std::optional<std::string>& preimage) {
    const auto& lock = ozra::testing::WALLET_HTLC_LOCKS[index];
    const Hash32 payment_hash = ozra::testing::fixture_htlc_payment_hash(lock.name);
    const std::string own = hex(harness.state().wallet_state->unlocked()->swap_signing_key(payment_hash).public_key());
    const std::string other = hex(cn::keys().recipient.public_key());
    std::string body = R"({"transaction_id":")" + LOCK_TX + R"(","output_index":)" + std::to_string(index) +
                       R"(,"condition":{"payment_hash":")" + hex(payment_hash) + R"(","recipient":")" +
                       (lock.wallet_receives ? own : other) + R"(","refund":")" + (lock.wallet_receives ? other : own) +
                       R"(","timeout_height":)" + std::to_string(lock.timeout_height) + R"(},"fee":)" + std::to_string(fee);
    if (preimage) body += R"(,"preimage":)" + *preimage;
    return body + "}";
}

class OperatorHtlcSpend : public ::testing::TestWithParam<bool> {
protected:
    OperatorHtlcSpend() : harness_(operator_options(true, GetParam() ? std::optional<std::string>(std::string(64, 't')) : std::nullopt)) {
        const auto& long_fixture = ozra::testing::long_chain_fixture();
        tip_ = app::node_tasks::test::with_node(harness_.runtime(), harness_.state().node,
                                                [&](app::consensus_node::Node& node) {
                                                    // Blocks from peers: the relay leaves them to the P2P service.
                                                    node.attribute_news_to_peer();
                                                    for (const auto& block : long_fixture.side())
                                                        (void)node.submit_block(block, cn::NO_CLOCK);
                                                    for (const auto& block : long_fixture.branch("wallet_activity"))
                                                        (void)node.submit_block(block, cn::NO_CLOCK);
                                                    return node.tip_state().height;
                                                });
    }

    HttpReply post(const std::string& path, const std::string& body) {
        return harness_.call(harness_.management_post(path, body));
    }
    // The pending transaction with this id, from the node's mempool.
    std::optional<Transaction> pending(const Hash32& id) {
        return app::node_tasks::test::with_node(harness_.runtime(), harness_.state().node,
                                                [&](app::consensus_node::Node& node) -> std::optional<Transaction> {
                                                    for (const Transaction& tx : node.pending_transactions())
                                                        if (consensus::transaction_id(tx) == id) return tx;
                                                    return std::nullopt;
                                                });
    }
    // The transaction of the n-th relayed envelope (one transaction each).
    std::optional<Transaction> relayed(std::size_t n) {
        if (!harness_.wait_relayed(n + 1)) return std::nullopt;
        const auto envelopes = harness_.relayed();
        const auto* sent = envelopes.at(n)->get_if<adapters::consensus_p2p::Transactions>();
        if (sent == nullptr || sent->transactions.size() != 1) return std::nullopt;
        return sent->transactions[0];
    }
    Hash32 change_address(std::uint32_t index) {
        return app::wallet_commands::key_address(
            harness_.state().wallet_state->unlocked()->child_key(app::wallet_commands::CHANGE_BRANCH, index));
    }

    HttpHarness harness_;
    std::uint64_t tip_ = 0;
};

TEST_P(OperatorHtlcSpend, ClaimAndRefundReachTheMempoolAndTheRelay) {
    ASSERT_EQ(tip_, 120u);
    const Hash32 lock_tx = *hash_from_hex(LOCK_TX);

    // The claimable lock, by its preimage.
    const HttpReply claimed = post("/api/wallet/htlc/claim", spend_body(harness_, 2, 1'000, '"' + CLAIMABLE_PREIMAGE + '"'));
    ASSERT_EQ(claimed.status, 200u) << claimed.body;
    EXPECT_FALSE(claimed.header("cache-control"));
    const std::optional<Transaction> claim = relayed(0);
    ASSERT_TRUE(claim);
    const Hash32 claim_id = consensus::transaction_id(*claim);
    EXPECT_EQ(claimed.body, R"({"id":")" + hex(claim_id) + R"(","fee":1000})");
    ASSERT_EQ(claim->inputs.size(), 1u);
    EXPECT_EQ(claim->inputs[0].previous_output, (consensus::OutPoint{lock_tx, 2}));
    ASSERT_EQ(claim->inputs[0].witness.kind(), 1);
    EXPECT_EQ(hex(std::get<consensus::Witness::HtlcClaim>(claim->inputs[0].witness.value).preimage),
              CLAIMABLE_PREIMAGE);
    // Change keys 0 to 3 were paid on the branch: the claim pays key 4.
    ASSERT_EQ(claim->outputs.size(), 1u);
    EXPECT_EQ(claim->outputs[0], (consensus::Output{change_address(4), 1'299'000}));
    EXPECT_EQ(pending(claim_id), claim);
    // The status route sees the pending claim.
    EXPECT_EQ(harness_.call(harness_.get("/api/htlc/" + LOCK_TX + "/2")).body,
              R"({"status":"pending","transaction_id":")" + hex(claim_id) + R"(","branch":"claim","preimage":")" +
                  CLAIMABLE_PREIMAGE + R"("})");

    // The same output again: refused, nothing relayed, no change key spent.
    const HttpReply again = post("/api/wallet/htlc/claim", spend_body(harness_, 2, 2'000, '"' + CLAIMABLE_PREIMAGE + '"'));
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(again.body, error_body("the HTLC output is already being spent by a pending transaction"));

    // The lock past its timeout (94), refunded; a null preimage is no preimage.
    const HttpReply refunded = post("/api/wallet/htlc/refund", spend_body(harness_, 3, 5'000, "null"));
    ASSERT_EQ(refunded.status, 200u) << refunded.body;
    const std::optional<Transaction> refund = relayed(1);
    ASSERT_TRUE(refund);
    const Hash32 refund_id = consensus::transaction_id(*refund);
    EXPECT_EQ(refunded.body, R"({"id":")" + hex(refund_id) + R"(","fee":5000})");
    ASSERT_EQ(refund->inputs.size(), 1u);
    EXPECT_EQ(refund->inputs[0].previous_output, (consensus::OutPoint{lock_tx, 3}));
    EXPECT_EQ(refund->inputs[0].witness.kind(), 2);
    ASSERT_EQ(refund->outputs.size(), 1u);
    EXPECT_EQ(refund->outputs[0], (consensus::Output{change_address(5), 1'395'000}));
    EXPECT_EQ(pending(refund_id), refund);
    EXPECT_EQ(harness_.call(harness_.get("/api/htlc/" + LOCK_TX + "/3")).body,
              R"({"status":"pending","transaction_id":")" + hex(refund_id) + R"(","branch":"refund","preimage":null})");

    // Exactly the two spends went out.
    EXPECT_EQ(harness_.relayed().size(), 2u);
    EXPECT_TRUE(harness_.drain());
}

INSTANTIATE_TEST_SUITE_P(LoopbackAndToken, OperatorHtlcSpend, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithToken" : "Loopback"; });

}  // namespace
}  // namespace ozra::test::http
