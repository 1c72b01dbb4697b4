/*
 * Rebuilds by hand the bytes behind each signing digest and compares their tagged hash with what
 * the library returns, so a changed field order, width or tag makes a test fail. Transactions and
 * tickets hash the network prefix, the body without signatures, the spent values in input order
 * and, last, the index of the input. A candidate header hashes just the prefix and its unsigned
 * fields. The spent values go in once, through signing_digests, and the object it returns then
 * yields a digest for a given index.
 */
#include "consensus/signing.hpp"

#include "consensus/encoding/golden.hpp"
#include "consensus/signatures/fixtures.hpp"

namespace ozra::consensus {
namespace {

using namespace signatures_test;
using encoding_test::cat;
using encoding_test::filled;
using encoding_test::reference_tagged;
using encoding_test::u64be;

// Most significant byte first, so 500 becomes 00 00 01 f4. The explicit conversions are needed
// because braces refuse to narrow 32 bits to 8.
Bytes u32be(std::uint32_t v) { return Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

// u32 length and bytes of the network id, then the genesis hash.
Bytes network_prefix() {
    const ChainParams& params = chain_params();
    // The id can vary in length, so its size goes in front to mark where the genesis hash begins.
    return cat({u32be(static_cast<std::uint32_t>(params.network_id.size())), as_bytes(params.network_id),
                params.genesis_hash});
}

// The two inputs differ in owner, transaction id and output index, so swapping them or mixing up
// their fields changes the digest. The values they spend are not part of the transaction; each
// test passes them in.
Transaction legacy_two_signer_transaction() {
    Transaction tx;
    tx.version = 3;
    tx.inputs.push_back(key_input(OutPoint{filled(0x11), 2}, alice()));
    tx.inputs.push_back(key_input(OutPoint{filled(0x33), 0}, bob()));
    tx.outputs.push_back(Output{filled(0x22), 500});
    return tx;
}

TEST(SigningDigests, LegacyTransactionDigestIsTheTaggedHashOfPrefixValuesAndIndex) {
    const Transaction tx = legacy_two_signer_transaction();
    // Version in two bytes, then the input count and each input as id, index and owner key, then
    // the output count and each output as address and value. It is written out here instead of
    // calling canonical, so an encoder change cannot alter both sides at once.
    const Bytes body = cat({Bytes{0x00, 0x03}, u32be(2),                                      //
                            filled(0x11), u32be(2), alice().public_key(),                     //
                            filled(0x33), u32be(0), bob().public_key(),                       //
                            u32be(1), filled(0x22), u64be(500)});
    const std::uint64_t values[] = {1000, 7};
    const SigningDigests digests = tx.signing_digests(values).value();
    const Bytes prefix = cat({network_prefix(), body, u64be(1000), u64be(7)});
    EXPECT_EQ(digests.digest(0).value(), reference_tagged("OZRA-TX-SIGN-v1", cat({prefix, u32be(0)})));
    EXPECT_EQ(digests.digest(1).value(), reference_tagged("OZRA-TX-SIGN-v1", cat({prefix, u32be(1)})));
    // The index is hashed as a u32 and is not checked against the two inputs, so the largest u32
    // still gives a digest. 2^32 is the first index that does not fit, and it fails instead of
    // wrapping to the digest of input 0.
    EXPECT_EQ(digests.digest(0xffffffffu).value(),
              reference_tagged("OZRA-TX-SIGN-v1", cat({prefix, u32be(0xffffffffu)})));
    EXPECT_EQ(digests.digest(std::size_t{1} << 32).error(), ConsensusError::arithmetic());
}

// The version alone does not choose the tag: version 3 with plain key inputs gets v1, while
// version 4, or version 3 with an HTLC input, gets v2.
TEST(SigningDigests, TagFollowsTheEncodingLayout) {
    const std::uint64_t values[] = {1000, 7};
    auto digest_of = [&](const Transaction& tx) { return tx.signing_digests(values).value().digest(0).value(); };
    auto expected = [&](std::string_view tag, const Transaction& tx) {
        // The body comes from the encoder itself, so this test is about the tag; the test above
        // pins the legacy bytes.
        return reference_tagged(tag, cat({network_prefix(), tx.canonical(false), u64be(1000), u64be(7), u32be(0)}));
    };
    Transaction legacy = legacy_two_signer_transaction();
    EXPECT_EQ(digest_of(legacy), expected("OZRA-TX-SIGN-v1", legacy));

    Transaction v4 = legacy;
    v4.version = 4;
    EXPECT_EQ(digest_of(v4), expected("OZRA-TX-SIGN-v2", v4));

    Transaction with_htlc = legacy;
    with_htlc.inputs[1].condition = Condition{HtlcCondition{filled(0x44), KeyRef{0, bob().public_key()},
                                                            KeyRef{0, alice().public_key()}, 90}};
    with_htlc.inputs[1].witness = Witness{Witness::HtlcRefund{}};
    EXPECT_EQ(digest_of(with_htlc), expected("OZRA-TX-SIGN-v2", with_htlc));
}

TEST(SigningDigests, EveryDigestCoversEverySpentValue) {
    const Transaction tx = legacy_two_signer_transaction();
    const std::uint64_t values[] = {1000, 7};
    // Just the second value differs, yet digest 0 must change too: the signer of one input also
    // commits to what the other inputs spend.
    const std::uint64_t changed[] = {1000, 8};
    const SigningDigests a = tx.signing_digests(values).value();
    const SigningDigests b = tx.signing_digests(changed).value();
    EXPECT_NE(a.digest(0).value(), a.digest(1).value());
    EXPECT_NE(a.digest(0).value(), b.digest(0).value());
    EXPECT_NE(a.digest(1).value(), b.digest(1).value());
    // Witnesses are not signed: a signed copy has the same digests.
    Transaction signed_tx = tx;
    std::get<Witness::Key>(signed_tx.inputs[0].witness.value).signature = Bytes(64, 9);
    EXPECT_EQ(signed_tx.signing_digests(values).value().digest(0).value(), a.digest(0).value());
}

TEST(SigningDigests, CountOfSpentValuesMustMatchTheInputs) {
    Transaction tx = legacy_two_signer_transaction();
    // With three inputs, two values are one too few and four are one too many; both must be
    // refused.
    tx.inputs.push_back(key_input(outpoint(9), carol()));
    const std::uint64_t two[] = {1, 2};
    EXPECT_EQ(outcome(tx.signing_digests(two)), "transaction signing input does not match its inputs");
    const std::uint64_t four[] = {1, 2, 3, 4};
    EXPECT_EQ(outcome(tx.signing_digests(four)), "transaction signing input does not match its inputs");

    TicketTransaction ticket;
    ticket.inputs.push_back(TicketInput{outpoint(1), alice().public_key(), {}});
    ticket.inputs.push_back(TicketInput{outpoint(2), alice().public_key(), {}});
    ticket.inputs.push_back(TicketInput{outpoint(3), alice().public_key(), {}});
    EXPECT_EQ(outcome(ticket.signing_digests(two)), "ticket signing input does not match its inputs");
}

TEST(SigningDigests, TicketDigestCoversTheUnsignedTicketAndValues) {
    TicketTransaction ticket;
    ticket.inputs.push_back(TicketInput{OutPoint{filled(0x11), 1}, alice().public_key(), Bytes(64, 1)});
    ticket.budget = 2'000'000;
    ticket.duration = 10;
    ticket.mining_public_key = filled(0x55);
    ticket.lottery_seed = filled(0x66);
    ticket.change = Output{filled(0x77), 300};
    // The 64 signature bytes set above do not appear here. The byte 0x01 before the last address
    // says that a change output follows.
    const Bytes body = cat({Bytes{0x00, 0x03}, u32be(1), filled(0x11), u32be(1), alice().public_key(),
                            u64be(2'000'000), u64be(10), filled(0x55), filled(0x66), Bytes{0x01}, filled(0x77),
                            u64be(300)});
    const std::uint64_t values[] = {5'000'000};
    EXPECT_EQ(ticket.signing_digests(values).value().digest(0).value(),
              reference_tagged("OZRA-TICKET-SIGN-v1", cat({network_prefix(), body, u64be(5'000'000), u32be(0)})));
}

TEST(SigningDigests, CandidateDigestIgnoresTheSignature) {
    CandidateHeader header;
    header.lottery_heartbeat = filled(0x01);
    header.lottery_height = 77;
    header.parent_anchor = filled(0x02);
    header.ticket_id = filled(0x03);
    header.slot = 4;
    header.lottery_output = filled(0x05);
    header.transactions_root = filled(0x06);
    // 2 + 32 + 8 + 32 + 32 + 8 + 32 + 32 = 178 bytes. No spent value or input index follows, since
    // a header has no inputs.
    const Bytes unsigned_header = cat({Bytes{0x00, 0x03}, filled(0x01), u64be(77), filled(0x02), filled(0x03),
                                       u64be(4), filled(0x05), filled(0x06)});
    ASSERT_EQ(unsigned_header.size(), 178u);
    const Hash32 expected = reference_tagged("OZRA-LEDGER-CANDIDATE-SIGN-v1", cat({network_prefix(), unsigned_header}));
    EXPECT_EQ(header.signing_digest(), expected);
    header.signature = Bytes(64, 0xee);
    EXPECT_EQ(header.signing_digest(), expected);
    // Changing a signed field must change the digest; otherwise the equality above would also hold
    // for a digest that ignored the header.
    header.slot = 5;
    EXPECT_NE(header.signing_digest(), expected);
}

}  // namespace
}  // namespace ozra::consensus
