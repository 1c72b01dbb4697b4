#include "app/consensus_node/admission.hpp"

#include <gtest/gtest.h>

#include "consensus/hashing.hpp"
#include "consensus/signature_cache.hpp"
#include "consensus/signing.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::app::consensus_node {
namespace {

namespace node_test = consensus_node::test;
using consensus::Transaction;

Hash32 cache_key_of(const Transaction& tx, std::uint64_t spent_value) {
    const std::uint64_t values[] = {spent_value};
    const auto digests = tx.signing_digests(values);
    const Hash32 digest = digests.value().digest(0).value();
    const auto& key = tx.inputs[0].condition.key()->public_key;
    return consensus::signature_cache_key(key, digest, tx.inputs[0].witness.signature());
}

TEST(AdmissionOutsideTheMutex, VerifiesOnASnapshotAndSkipsWhatAdmissionRefusesFirst) {
    ozra::test::TempDir dir;
    auto node = node_test::open_node(dir, node_test::main_up_to(30));
    const auto& recipient = node_test::keys().recipient;
    const auto owned = node_test::outputs_of(node.tip_state(), node_test::address_of(recipient));
    ASSERT_GE(owned.size(), 2u);
    const auto& [outpoint, output] = owned[0];
    const Hash32 elsewhere = node_test::address_of(node_test::keys().side_miner);
    const Transaction tx = node_test::transfer(recipient, outpoint, output.value, elsewhere, 1000, 500);
    const Hash32 cache_key = cache_key_of(tx, output.value);

    ASSERT_TRUE(node.precheck_transaction(tx));
    const TipSnapshot tip = node.tip_snapshot();
    EXPECT_EQ(tip.state->height, node.tip_state().height);
    EXPECT_EQ(tip.tip_hash, node.tip_state().block_hash);
    EXPECT_FALSE(consensus::SIGNATURE_CACHE.contains(cache_key));
    const TransactionVerdict passed = check_against(tip, tx);
    EXPECT_EQ(passed.id, consensus::transaction_id(tx));
    ASSERT_TRUE(passed.fee);
    EXPECT_EQ(*passed.fee, 500u);
    EXPECT_TRUE(consensus::SIGNATURE_CACHE.contains(cache_key));

    // A spoilt signature neither passes nor lands in the cache; offered to the
    // admission, its verdict is the refusal, in the admission's own words.
    Transaction spoilt = node_test::transfer(recipient, owned[1].first, owned[1].second.value, elsewhere, 1000, 500);
    std::get<consensus::Witness::Key>(spoilt.inputs[0].witness.value).signature[5] ^= 0x01;
    ASSERT_TRUE(node.precheck_transaction(spoilt));
    TransactionVerdict refused = check_against(tip, spoilt);
    EXPECT_FALSE(refused.fee);
    EXPECT_FALSE(consensus::SIGNATURE_CACHE.contains(cache_key_of(spoilt, owned[1].second.value)));
    const auto unverified = node.submit_transaction(spoilt);
    ASSERT_FALSE(unverified);
    node.offer_verdict(std::move(refused));
    const auto judged = node.submit_transaction(spoilt);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().chain(), unverified.error().chain());

    // A verdict that says more than the state would is only taken on its own
    // tip: one reached elsewhere is set aside and the full check decides.
    TransactionVerdict elsewhere_verdict{consensus::transaction_id(spoilt), Hash32{0x01}, std::uint64_t{1000}};
    node.offer_verdict(std::move(elsewhere_verdict));
    EXPECT_FALSE(node.submit_transaction(spoilt));
    // Nor does a passing verdict speak for any transaction but its own: the
    // honest transfer's leaves the spoilt one to the full check.
    node.offer_verdict(passed);
    const auto other_bytes = node.submit_transaction(spoilt);
    ASSERT_FALSE(other_bytes);
    EXPECT_EQ(other_bytes.error().chain(), unverified.error().chain());

    // Admitted: a second submission, another spender of the same output and an
    // underpaying one are refused before their signatures, in the admission's words.
    ASSERT_TRUE(node.submit_transaction(tx));
    EXPECT_EQ(node.precheck_transaction(tx).error().message(), "Ledger transaction is already pending");
    const Transaction rival = node_test::transfer(recipient, outpoint, output.value, elsewhere, 2000, 500);
    EXPECT_EQ(node.precheck_transaction(rival).error().message(), "input is already reserved by the mempool");
    const Transaction cheap = node_test::transfer(recipient, owned[1].first, owned[1].second.value, elsewhere, 1000, 0);
    EXPECT_EQ(node.precheck_transaction(cheap).error().message(),
              "Ledger transaction fee is below the relay minimum of 1 units");
}

}  // namespace
}  // namespace ozra::app::consensus_node
