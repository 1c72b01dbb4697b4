#include "app/consensus_node/admission.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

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

TEST(AdmissionOutsideTheMutex, TicketVerdictSpeaksOnlyForItsOwnTicketOnItsOwnTip) {
    ozra::test::TempDir dir;
    auto node = node_test::open_node(dir, node_test::main_up_to(29));
    const consensus::HeartbeatBlock& block30 = node_test::fixture().main()[29];
    ASSERT_TRUE(block30.sidecar);
    const consensus::OutPoint spent_by_block = block30.sidecar->transactions.at(0).inputs.at(0).previous_output;
    const consensus::Output* doomed_output = node.tip_state().utxos.find(spent_by_block);
    ASSERT_NE(doomed_output, nullptr);
    const auto& miner = node_test::keys().miner;
    std::set<consensus::OutPoint> block_spends;
    for (const Transaction& tx : block30.sidecar->transactions)
        for (const auto& input : tx.inputs) block_spends.insert(input.previous_output);
    for (const consensus::TicketTransaction& t : block30.tickets)
        for (const auto& input : t.inputs) block_spends.insert(input.previous_output);
    std::vector<std::pair<consensus::OutPoint, consensus::Output>> other_funds;
    for (const auto& funds : node_test::outputs_of(node.tip_state(), node_test::address_of(miner)))
        if (!block_spends.contains(funds.first)) other_funds.push_back(funds);
    ASSERT_GE(other_funds.size(), 1u);

    const auto ticket_from = [&](const std::pair<consensus::OutPoint, consensus::Output>& funds, std::uint8_t seed) {
        return node_test::ticket(miner, funds.first, funds.second.value, 4'000'000, 5'000, 20, seed);
    };
    const consensus::TicketTransaction honest = ticket_from(other_funds[0], 1);
    consensus::TicketTransaction spoilt = ticket_from(other_funds[0], 2);
    spoilt.inputs[0].signature[5] ^= 0x01;
    const consensus::TicketTransaction doomed = ticket_from({spent_by_block, *doomed_output}, 3);

    ASSERT_TRUE(node.precheck_ticket(honest));
    ASSERT_TRUE(node.precheck_ticket(spoilt));
    const TipSnapshot tip = node.tip_snapshot();
    const TicketVerdict passed = check_against(tip, honest);
    EXPECT_EQ(passed.id, honest.id());
    ASSERT_TRUE(passed.fee);
    EXPECT_EQ(*passed.fee, 5'000u);
    const TicketVerdict refused = check_against(tip, spoilt);
    EXPECT_FALSE(refused.fee);
    const TicketVerdict doomed_passed = check_against(tip, doomed);
    ASSERT_TRUE(doomed_passed.fee);

    // The full check's refusal of the spoilt ticket, in the admission's words.
    const auto unverified = node.submit_ticket(spoilt);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().chain().rfind("validating pending mining ticket", 0), 0u) << unverified.error().chain();
    const auto same_words = [&](const Outcome<std::uint64_t>& outcome) {
        return !outcome && outcome.error().chain() == unverified.error().chain();
    };
    // A passing verdict for another ticket, or one of another kind under the
    // spoilt ticket's id, leaves the spoilt ticket to the full check.
    node.offer_verdict(passed);
    EXPECT_TRUE(same_words(node.submit_ticket(spoilt)));
    node.offer_verdict(TransactionVerdict{spoilt.id(), tip.tip_hash, std::uint64_t{5'000}});
    EXPECT_TRUE(same_words(node.submit_ticket(spoilt)));
    // Its own refusing verdict refuses it the same way.
    node.offer_verdict(refused);
    EXPECT_TRUE(same_words(node.submit_ticket(spoilt)));

    // Reached before a block spent its input: on the new tip the verdict is set
    // aside and the full check refuses the ticket.
    auto moved = node.submit_block(block30, node_test::NO_CLOCK);
    ASSERT_TRUE(moved) << moved.error().chain();
    ASSERT_TRUE(*moved);
    ASSERT_TRUE(node.precheck_ticket(doomed));
    node.offer_verdict(doomed_passed);
    const auto stale = node.submit_ticket(doomed);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().chain().rfind("validating pending mining ticket", 0), 0u) << stale.error().chain();
    EXPECT_FALSE(node.ticket_pool().contains(doomed.id()));

    // On its own tip the honest ticket's verdict admits it at the verdict's fee;
    // afterwards the precheck refuses it and a rival of its input before any
    // signature work.
    TicketVerdict fresh = check_against(node.tip_snapshot(), honest);
    fresh.fee = std::uint64_t{4'999};
    node.offer_verdict(fresh);
    const auto admitted = node.submit_ticket(honest);
    ASSERT_TRUE(admitted) << admitted.error().chain();
    EXPECT_EQ(*admitted, 4'999u);
    EXPECT_EQ(node.precheck_ticket(honest).error().message(), "mining ticket is already pending");
    EXPECT_EQ(node.precheck_ticket(spoilt).error().message(), "input is already reserved by the mempool");
    EXPECT_EQ(node_test::broken_invariant(node), "");
}

}  // namespace
}  // namespace ozra::app::consensus_node
