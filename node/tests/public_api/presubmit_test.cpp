/*
 * Checks the two steps that run ahead of admission. First outputs_for_verification asks the node
 * whether the transaction is worth verifying and takes what the check needs; then
 * verify_before_admission checks the signatures without the node and leaves good ones in the
 * signature cache. That cache is shared by the whole process, so the test looks for exact keys in
 * it before and after each step.
 */
#include "app/public_api/presubmit.hpp"

#include <gtest/gtest.h>

#include "consensus/hashing.hpp"
#include "consensus/signature_cache.hpp"
#include "consensus/signing.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::app::public_api {
namespace {

namespace node_test = consensus_node::test;
using consensus::Transaction;

// Rebuilds the key under which the first input's signature is cached, from the public key, the
// signing digest and the signature. A single spent value is passed, so it suits transactions with
// one input.
Hash32 cache_key_of(const Transaction& tx, std::uint64_t spent_value) {
    const std::uint64_t values[] = {spent_value};
    const auto digests = tx.signing_digests(values);
    const Hash32 digest = digests.value().digest(0).value();
    const auto& key = tx.inputs[0].condition.key()->public_key;
    return consensus::signature_cache_key(key, digest, tx.inputs[0].witness.signature());
}

TEST(PresubmitVerification, CachesTheSignaturesAdmissionWillCheckAndSkipsWhatAdmissionRefusesFirst) {
    ozra::test::TempDir dir;
    auto node = node_test::open_node(dir, node_test::main_up_to(30));
    const auto& recipient = node_test::keys().recipient;
    const auto owned = node_test::outputs_of(node.tip_state(), node_test::address_of(recipient));
    ASSERT_GE(owned.size(), 2u);
    const auto& [outpoint, output] = owned[0];
    const Hash32 elsewhere = node_test::address_of(node_test::keys().side_miner);
    const Transaction tx = node_test::transfer(recipient, outpoint, output.value, elsewhere, 1000, 500);
    const Hash32 id = consensus::transaction_id(tx);
    const std::uint64_t size = tx.canonical(true).size();
    const Hash32 cache_key = cache_key_of(tx, output.value);

    auto tip = outputs_for_verification(node, tx, id, size);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->height, node.tip_state().height);
    // Taking the outputs must not verify anything yet; the entry may appear only after the next
    // step.
    EXPECT_FALSE(consensus::SIGNATURE_CACHE.contains(cache_key));
    EXPECT_TRUE(verify_before_admission(*tip, tx));
    EXPECT_TRUE(consensus::SIGNATURE_CACHE.contains(cache_key));

    // A spoilt signature neither passes nor lands in the cache.
    Transaction spoilt = node_test::transfer(recipient, owned[1].first, owned[1].second.value, elsewhere, 1000, 500);
    // One bit is flipped after signing, so the outputs are still found and the fault shows only in
    // verification.
    std::get<consensus::Witness::Key>(spoilt.inputs[0].witness.value).signature[5] ^= 0x01;
    auto spoilt_tip = outputs_for_verification(node, spoilt, consensus::transaction_id(spoilt), spoilt.canonical(true).size());
    ASSERT_TRUE(spoilt_tip);
    EXPECT_FALSE(verify_before_admission(*spoilt_tip, spoilt));
    EXPECT_FALSE(consensus::SIGNATURE_CACHE.contains(cache_key_of(spoilt, owned[1].second.value)));

    // Admitted: a second submission, another spender of the same output and an
    // oversized transaction are refused before their signatures, so none is verified.
    ASSERT_TRUE(node.submit_transaction(tx));
    EXPECT_FALSE(outputs_for_verification(node, tx, id, size));
    // Spends the same output with another amount, which gives it an id of its own: the refusal
    // must come from the spent output, not from a known id.
    const Transaction rival = node_test::transfer(recipient, outpoint, output.value, elsewhere, 2000, 500);
    EXPECT_FALSE(outputs_for_verification(node, rival, consensus::transaction_id(rival), rival.canonical(true).size()));
    // The size is an argument, so the limit can be tried without building a huge transaction: one
    // byte over is refused, the limit itself passes.
    EXPECT_FALSE(outputs_for_verification(node, spoilt, consensus::transaction_id(spoilt),
                                          consensus_node::MAX_TRANSACTION_BYTES + 1));
    EXPECT_TRUE(outputs_for_verification(node, spoilt, consensus::transaction_id(spoilt),
                                         consensus_node::MAX_TRANSACTION_BYTES));
}

}  // namespace
}  // namespace ozra::app::public_api
