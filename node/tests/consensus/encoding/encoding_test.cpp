/*
 * Fixes the byte layout of consensus objects and the hashes taken over them. Small builders make
 * sample objects whose fields carry distinct filler bytes, so a swapped or missing field shows up
 * in the output. The tests compare canonical encodings with hex strings written by hand, and ids
 * with reference_tagged, which rebuilds the tagged preimage and hashes it with OpenSSL. For large
 * states the expected bytes are laid out from sorted copies, and the shared-base root computation
 * is compared with roots of states built in full. A failure here means that ids or roots have
 * changed, not merely a format detail.
 */
#include "consensus/encoding.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "consensus/hashing.hpp"
#include "consensus/state_root.hpp"
#include "consensus/encoding/golden.hpp"

namespace ozra::consensus::encoding_test {
namespace {

// Scheme 0 together with a Key witness is what keeps an input eligible for the legacy layout. The
// signature may have any length, since encoding does not check it.
Input plain_input(std::uint8_t txid, std::uint32_t index, std::uint8_t key, Bytes signature) {
    return Input{OutPoint{filled(txid), index}, Condition{KeyRef{0, filled(key)}},
                 Witness{Witness::Key{std::move(signature)}}};
}

Transaction legacy_transaction() {
    Transaction tx;
    tx.version = 3;
    tx.inputs.push_back(plain_input(0x11, 2, 0x22, Bytes(64, 0x33)));
    tx.outputs.push_back(Output{filled(0x44), 5});
    // Eight different bytes make a wrong byte order visible, which a small value such as 5 would
    // show less fully.
    tx.outputs.push_back(Output{filled(0x55), 0x0102030405060708ULL});
    return tx;
}

HtlcCondition sample_htlc() { return HtlcCondition{filled(0x01), KeyRef{0, filled(0x02)}, KeyRef{0, filled(0x03)}, 0x100}; }

// One HTLC claim input and one plain key input: the HTLC input moves the
// whole transaction, plain input included, to the condition layout.
Transaction condition_transaction() {
    Transaction tx;
    tx.version = 3;
    tx.inputs.push_back(Input{OutPoint{filled(0xaa), 0}, Condition{sample_htlc()},
                              Witness{Witness::HtlcClaim{filled(0x04), Bytes(64, 0x05)}}});
    tx.inputs.push_back(plain_input(0xbb, 7, 0x06, Bytes{0x07, 0x07, 0x07}));
    tx.outputs.push_back(Output{filled(0x08), 9});
    return tx;
}

// Kind byte 01, a 32-byte hash, two keys each written as scheme, u32 length and bytes, then a u64:
// 1 + 32 + 37 + 37 + 8 = 115 bytes. Adjacent literals such as "00" "00000020" join at compile time
// and are split here by field.
const std::string HTLC_CONDITION = "01" + rep("01", 32) + "00" "00000020" + rep("02", 32) + "00" "00000020" +
                                   rep("03", 32) + "0000000000000100";

TEST(EncodingCondition, KeyAndHtlcFormsAndAddresses) {
    Bytes key_form;
    Condition{KeyRef{0, filled(0x22)}}.put(key_form);
    EXPECT_EQ(key_form, hx({"00", "00", "00000020", rep("22", 32)}));

    Bytes scheme1_form;
    Condition scheme1{KeyRef{1, filled(0x22)}};
    scheme1.put(scheme1_form);
    // The first byte is the condition kind and the second the key scheme, so this differs from the
    // scheme-0 form in the second byte alone.
    const Bytes scheme1_golden = hx({"00", "01", "00000020", rep("22", 32)});
    EXPECT_EQ(scheme1_form, scheme1_golden);

    Bytes htlc_form = hx({"ff"});  // put appends
    Condition{sample_htlc()}.put(htlc_form);
    EXPECT_EQ(htlc_form, hx({"ff", HTLC_CONDITION}));
    EXPECT_EQ(htlc_form.size(), 1u + 115u);

    // A scheme-0 key condition has the address of its key; everything else
    // hashes its condition bytes under its own tag.
    EXPECT_EQ((Condition{KeyRef{0, filled(0x22)}}.address()), reference_tagged("OZRA-ADDRESS-v1", filled(0x22)));
    EXPECT_EQ(key_address(filled(0x22)), reference_tagged("OZRA-ADDRESS-v1", filled(0x22)));
    EXPECT_EQ(scheme1.address(), reference_tagged("OZRA-CONDITION-v1", scheme1_golden));
    EXPECT_EQ((Condition{sample_htlc()}.address()), reference_tagged("OZRA-CONDITION-v1", hx({HTLC_CONDITION})));
}

TEST(EncodingTransaction, LegacyLayoutGoldenAndId) {
    const Transaction tx = legacy_transaction();
    ASSERT_TRUE(tx.uses_legacy_layout());
    // Legacy inputs hold the transaction id, index and bare key, with no kind, scheme or witness
    // tag. The unsigned form leaves out the signature's length as well as its bytes.
    const Bytes unsigned_golden = hx({"0003", "00000001", rep("11", 32), "00000002", rep("22", 32),  //
                                      "00000002", rep("44", 32), "0000000000000005", rep("55", 32), "0102030405060708"});
    const Bytes signed_golden = hx({"0003", "00000001", rep("11", 32), "00000002", rep("22", 32), "00000040",
                                    rep("33", 64),  //
                                    "00000002", rep("44", 32), "0000000000000005", rep("55", 32), "0102030405060708"});
    EXPECT_EQ(tx.canonical(false), unsigned_golden);
    EXPECT_EQ(tx.canonical(true), signed_golden);
    EXPECT_EQ(transaction_id(tx), reference_tagged("OZRA-TX-v1", signed_golden));

    // Ids cover the signatures.
    Transaction resigned = tx;
    // Flipping one bit of the last signature byte leaves the unsigned bytes equal but must change
    // the id, because the id hashes the signed form.
    std::get<Witness::Key>(resigned.inputs[0].witness.value).signature[63] ^= 1;
    EXPECT_EQ(resigned.canonical(false), unsigned_golden);
    EXPECT_NE(transaction_id(resigned), transaction_id(tx));
}

TEST(EncodingTransaction, ConditionLayoutGoldenAndId) {
    const Transaction tx = condition_transaction();
    ASSERT_FALSE(tx.uses_legacy_layout());
    const std::string plain_condition = "00" "00" "00000020" + rep("06", 32);
    // After its condition, an input carries a witness tag even in the unsigned form: 01 for a
    // claim, 00 for a key. What the witness contains is added in the signed form.
    const Bytes unsigned_golden = hx({"0003", "00000002",                                           //
                                      rep("aa", 32), "00000000", HTLC_CONDITION, "01",               //
                                      rep("bb", 32), "00000007", plain_condition, "00",              //
                                      "00000001", rep("08", 32), "0000000000000009"});
    // A claim writes its 32-byte value without a length and its signature with one. The plain
    // input's three-byte signature shows that the length prefix follows the real size and is not
    // fixed at 64.
    const Bytes signed_golden = hx({"0003", "00000002",                                                   //
                                    rep("aa", 32), "00000000", HTLC_CONDITION, "01", rep("04", 32),        //
                                    "00000040", rep("05", 64),                                             //
                                    rep("bb", 32), "00000007", plain_condition, "00", "00000003", "070707",  //
                                    "00000001", rep("08", 32), "0000000000000009"});
    EXPECT_EQ(tx.canonical(false), unsigned_golden);
    EXPECT_EQ(tx.canonical(true), signed_golden);
    EXPECT_EQ(transaction_id(tx), reference_tagged("OZRA-TX-v1", signed_golden));
}

TEST(EncodingTransaction, LayoutChoice) {
    // Version 4 moves plain key inputs to the condition layout: 75 bytes per
    // input without witnesses instead of 68.
    Transaction v3 = legacy_transaction();
    v3.inputs.push_back(plain_input(0x12, 0, 0x23, Bytes(64, 0x34)));
    Transaction v4 = v3;
    v4.version = 4;
    EXPECT_TRUE(v3.uses_legacy_layout());
    EXPECT_FALSE(v4.uses_legacy_layout());
    // A u32 output count, then 32 bytes of owner and 8 of value for both outputs. The legacy input
    // is 32 + 4 + 32 = 68 bytes; the condition layout adds kind, scheme, a u32 key length and a
    // witness tag, 7 more, to reach 75.
    const std::size_t outputs_part = 4 + 2 * 40;
    EXPECT_EQ(v3.canonical(false).size(), 2 + 4 + 2 * 68 + outputs_part);
    EXPECT_EQ(v4.canonical(false).size(), 2 + 4 + 2 * 75 + outputs_part);
    EXPECT_EQ(v4.canonical(true).size(), 2 + 4 + 2 * (75 + 4 + 64) + outputs_part);

    // A key condition of another scheme, or a refund witness, is not a plain key input.
    Transaction scheme1 = legacy_transaction();
    std::get<KeyRef>(scheme1.inputs[0].condition.value).scheme = 1;
    EXPECT_FALSE(scheme1.uses_legacy_layout());
    Transaction refund = legacy_transaction();
    refund.inputs[0].witness = Witness{Witness::HtlcRefund{Bytes{0x09}}};
    EXPECT_FALSE(refund.uses_legacy_layout());
    // The condition stays a plain key while the witness tag is 02, so the tag comes from the
    // witness and is not derived from the condition. Encoding does not reject the mismatched pair.
    EXPECT_EQ(refund.canonical(true),
              hx({"0003", "00000001", rep("11", 32), "00000002", "00", "00", "00000020", rep("22", 32), "02",
                  "00000001", "09", "00000002", rep("44", 32), "0000000000000005", rep("55", 32),
                  "0102030405060708"}));

    // No inputs and version 3: legacy layout.
    Transaction empty;
    // With no inputs to look at, the version decides. A default-constructed transaction has
    // version 3 and still writes both zero counts, 10 bytes in total.
    EXPECT_TRUE(empty.uses_legacy_layout());
    EXPECT_EQ(empty.canonical(true), hx({"0003", "00000000", "00000000"}));
}

// The flag switches the optional change output, which the encoding marks with a presence byte: 01
// followed by the output, or a lone 00.
TicketTransaction sample_ticket(bool with_change) {
    TicketTransaction ticket;
    ticket.inputs.push_back(TicketInput{OutPoint{filled(0x61), 3}, filled(0x62), Bytes(64, 0x63)});
    ticket.budget = 1000;
    ticket.duration = 1440;
    ticket.mining_public_key = filled(0x64);
    ticket.lottery_seed = filled(0x65);
    if (with_change) ticket.change = Output{filled(0x66), 77};
    return ticket;
}

TEST(EncodingTicket, GoldenSizeAndId) {
    // The signature sits between head and tail, directly after the key of its input. Ticket inputs
    // write the bare key, with no scheme or length. Budget 1000 is 0x3e8 and duration 1440 is
    // 0x5a0.
    const std::string head = "0003" "00000001" + rep("61", 32) + "00000003" + rep("62", 32);
    const std::string tail = "00000000000003e8" "00000000000005a0" + rep("64", 32) + rep("65", 32);
    const TicketTransaction with_change = sample_ticket(true);
    const Bytes signed_golden = hx({head, "00000040", rep("63", 64), tail, "01", rep("66", 32), "000000000000004d"});
    EXPECT_EQ(with_change.canonical(false), hx({head, tail, "01", rep("66", 32), "000000000000004d"}));
    EXPECT_EQ(with_change.canonical(true), signed_golden);
    // The size is that of the signed form: 74 bytes of head, 68 of signature with its length, 80
    // of tail and 41 for the change, 263 in total. Without change it is 223.
    EXPECT_EQ(with_change.canonical_size(), signed_golden.size());
    EXPECT_EQ(with_change.id(), reference_tagged("OZRA-TICKET-v1", signed_golden));

    const TicketTransaction without_change = sample_ticket(false);
    const Bytes no_change_golden = hx({head, "00000040", rep("63", 64), tail, "00"});
    EXPECT_EQ(without_change.canonical(true), no_change_golden);
    EXPECT_EQ(without_change.canonical_size(), no_change_golden.size());
    EXPECT_EQ(without_change.id(), reference_tagged("OZRA-TICKET-v1", no_change_golden));
}

// The signature is left empty, so callers that need a signed header must set it afterwards.
CandidateHeader sample_candidate() {
    CandidateHeader header;
    header.lottery_heartbeat = filled(0x71);
    header.lottery_height = 0x0a0b;
    header.parent_anchor = filled(0x72);
    header.ticket_id = filled(0x73);
    header.slot = 6;
    header.lottery_output = filled(0x74);
    header.transactions_root = filled(0x75);
    return header;
}

// The unsigned header: version, heartbeat, height, anchor, ticket id, slot, lottery output and
// transactions root, 2 + 32 + 8 + 32 + 32 + 8 + 32 + 32 = 178 bytes.
const std::string CANDIDATE_BODY = "0003" + rep("71", 32) + "0000000000000a0b" + rep("72", 32) + rep("73", 32) +
                                   "0000000000000006" + rep("74", 32) + rep("75", 32);

TEST(EncodingCandidate, WithAndWithoutSignature) {
    CandidateHeader header = sample_candidate();
    EXPECT_EQ(header.canonical(false), hx({CANDIDATE_BODY}));
    EXPECT_EQ(header.canonical(false).size(), 178u);
    // An empty signature still writes its length.
    EXPECT_EQ(header.canonical(true), hx({CANDIDATE_BODY, "00000000"}));
    // The hash covers the signed form, so even an unsigned header hashes the four zero length
    // bytes, and adding a signature later changes the hash.
    EXPECT_EQ(header.hash(), reference_tagged("OZRA-LEDGER-CANDIDATE-v2", hx({CANDIDATE_BODY, "00000000"})));

    header.signature = Bytes(64, 0x76);
    const Bytes signed_golden = hx({CANDIDATE_BODY, "00000040", rep("76", 64)});
    EXPECT_EQ(header.canonical(false), hx({CANDIDATE_BODY}));
    EXPECT_EQ(header.canonical(true), signed_golden);
    EXPECT_EQ(header.hash(), reference_tagged("OZRA-LEDGER-CANDIDATE-v2", signed_golden));
}

TEST(EncodingSidecar, HeaderThenLengthPrefixedTransactions) {
    Sidecar sidecar{sample_candidate(), {legacy_transaction(), condition_transaction()}};
    const Bytes tx0 = legacy_transaction().canonical(true);
    const Bytes tx1 = condition_transaction().canonical(true);
    // The prefixes below are written as literals, so the sizes are checked first. For the first
    // transaction 6 + 68 + 68 + 84 = 226 = 0xe2; for the second 6 + 252 + 82 + 44 = 384 = 0x180.
    // Their contents come from the encoder itself and are pinned by the transaction tests.
    ASSERT_EQ(tx0.size(), 0xe2u);
    ASSERT_EQ(tx1.size(), 0x180u);
    const Bytes len0 = hx({"000000e2"}), len1 = hx({"00000180"});
    const Bytes golden = cat({hx({CANDIDATE_BODY, "00000000", "00000002"}), len0, tx0, len1, tx1});
    EXPECT_EQ(sidecar.canonical(), golden);
    EXPECT_EQ(sidecar.canonical_size(), golden.size());

    const Sidecar empty{sample_candidate(), {}};
    EXPECT_EQ(empty.canonical(), hx({CANDIDATE_BODY, "00000000", "00000000"}));
}

TEST(EncodingPayout, BreakdownCommitmentAndIds) {
    // The amounts use different bytes at growing widths, so swapping two fields or narrowing one
    // to 32 bits changes the expected string.
    const PayoutBreakdown breakdown{1, 0x0203, 0x040506, 0x0708090a, 0x0b0c0d0e0f101112ULL};
    const std::string breakdown_hex = "0000000000000001" "0000000000000203" "0000000000040506" "000000000708090a"
                                      "0b0c0d0e0f101112";
    // The copy into Bytes is for the comparison; each of the five amounts takes eight big-endian
    // bytes, 40 in all.
    const auto canonical = breakdown.canonical();
    EXPECT_EQ(Bytes(canonical.begin(), canonical.end()), hx({breakdown_hex}));
    EXPECT_EQ(breakdown.commitment(), reference_tagged("OZRA-PAYOUTS-v1", hx({breakdown_hex})));

    // The settlement hashes the two ticket amounts as zero.
    const Bytes settlement_data = hx({rep("81", 32), "0000000000000009", rep("82", 32), rep("83", 32), rep("84", 32),
                                      "0000000000000001" "0000000000000203" "0000000000040506",
                                      "0000000000000000" "0000000000000000"});
    ASSERT_EQ(settlement_data.size(), 176u);
    const Hash32 settlement =
        ledger_settlement_id(filled(0x81), 9, filled(0x82), filled(0x83), filled(0x84), breakdown);
    EXPECT_EQ(settlement, reference_tagged("OZRA-LEDGER-SETTLEMENT-v1", settlement_data));
    // Other ticket amounts must give the same settlement id. The payout ids below do cover them,
    // since breakdown_hex goes in whole.
    PayoutBreakdown other_tickets = breakdown;
    other_tickets.ticket_inclusion_fees = 5;
    other_tickets.ticket_expenditure = 6;
    EXPECT_EQ(ledger_settlement_id(filled(0x81), 9, filled(0x82), filled(0x83), filled(0x84), other_tickets),
              settlement);

    // Heartbeat payout: no count after the breakdown when the split is
    // empty; zero bytes for an absent candidate.
    const Bytes payout_data = hx({rep("81", 32), "0000000000000009", rep("84", 32), rep("00", 32), breakdown_hex});
    EXPECT_EQ(heartbeat_payout_id(filled(0x81), 9, filled(0x84), {}, std::nullopt, breakdown),
              reference_tagged("OZRA-HEARTBEAT-PAYOUT-v1", payout_data));
    const std::vector<RewardShare> split{{filled(0x85), 2500}, {filled(0x86), 1}};
    // A non-empty split appends a u32 count and then an owner and a u16 share for each entry, so
    // 2500 is 09c4. The shares here add up to 2501 and are hashed as given.
    const Bytes split_data = hx({rep("81", 32), "0000000000000009", rep("84", 32), rep("87", 32), breakdown_hex,
                                 "00000002", rep("85", 32), "09c4", rep("86", 32), "0001"});
    EXPECT_EQ(heartbeat_payout_id(filled(0x81), 9, filled(0x84), split, filled(0x87), breakdown),
              reference_tagged("OZRA-HEARTBEAT-PAYOUT-v1", split_data));

    Bytes split_bytes;
    put_reward_split(split_bytes, split);
    EXPECT_EQ(split_bytes, hx({"00000002", rep("85", 32), "09c4", rep("86", 32), "0001"}));
}

TEST(EncodingMerkle, RootsOfZeroOneAndThreeIds) {
    // Empty: SHA-256 of u64 20 | "OZRA-MERKLE-EMPTY-v1" | u64 0.
    const Bytes empty_preimage = cat({hx({"0000000000000014"}), as_bytes("OZRA-MERKLE-EMPTY-v1"), hx({rep("00", 8)})});
    ASSERT_EQ(empty_preimage.size(), 36u);
    EXPECT_EQ(merkle_root({}), openssl_sha256(empty_preimage));

    // Leaves and inner nodes use different tags, so an inner node cannot be passed off as a leaf.
    // A single id still gets the leaf hash; the root is not the id itself.
    const auto leaf = [](const Hash32& id) { return reference_tagged("OZRA-MERKLE-LEAF-v1", id); };
    const auto node = [](const Hash32& l, const Hash32& r) {
        return reference_tagged("OZRA-MERKLE-NODE-v1", cat({l, r}));
    };
    const Hash32 x = filled(0x91), y = filled(0x92), z = filled(0x93);
    const std::vector<Hash32> one{x};
    EXPECT_EQ(merkle_root(one), leaf(x));
    const std::vector<Hash32> three{x, y, z};
    // An odd level pairs its last hash with itself, so z's leaf is used twice.
    EXPECT_EQ(merkle_root(three), node(node(leaf(x), leaf(y)), node(leaf(z), leaf(z))));
    const std::vector<Hash32> five{x, y, z, x, y};
    // Five leaves give three nodes, (x,y), (z,x) and (y,y). That level is odd too, so its last
    // node is doubled again: the rule applies at each level and not just to the leaves.
    const Hash32 right = node(node(leaf(y), leaf(y)), node(leaf(y), leaf(y)));
    EXPECT_EQ(merkle_root(five), node(node(node(leaf(x), leaf(y)), node(leaf(z), leaf(x))), right));
}

TEST(EncodingStateRoot, CoversCountsUtxosAndTicketsInMapOrder) {
    ConsensusState state;
    state.height = 0x10;
    state.minted = 0x20;
    state.ledger_blocks = 0x30;
    // An empty state still hashes both u32 counts after the three u64 values.
    EXPECT_EQ(state.state_root(),
              reference_tagged("OZRA-STATE-v1", hx({"0000000000000010", "0000000000000020", "0000000000000030",
                                                    "00000000", "00000000"})));

    // Inserted out of order; the root follows map order.
    state.utxos.insert_or_assign(OutPoint{filled(0xa2), 1}, Output{filled(0xb2), 2});
    // Index 10 goes in before index 2 under the same id. The expected order is 2 then 10, so
    // indexes compare as numbers, not as decimal text.
    state.utxos.insert_or_assign(OutPoint{filled(0xa1), 10}, Output{filled(0xb1), 1});
    state.utxos.insert_or_assign(OutPoint{filled(0xa1), 2}, Output{filled(0xb3), 3});
    state.tracked_tickets.insert_or_assign(filled(0xc1), TrackedTicket{filled(0xc1), filled(0xd1), filled(0xe1), 4, 5, 6});
    // Fields the root does not cover.
    state.block_hash = filled(0x01);
    state.recent_timestamps = {1, 2};
    state.work = BigUint(99);

    // Entries run a1/2, a1/10, a2/1. A ticket is written as its id, the three numbers and then the
    // two hashes, which is not the order in which TrackedTicket is initialised above.
    const Bytes data = hx({"0000000000000010", "0000000000000020", "0000000000000030", "00000003",         //
                           rep("a1", 32), "00000002", rep("b3", 32), "0000000000000003",                   //
                           rep("a1", 32), "0000000a", rep("b1", 32), "0000000000000001",                   //
                           rep("a2", 32), "00000001", rep("b2", 32), "0000000000000002",                   //
                           "00000001", rep("c1", 32), "0000000000000004", "0000000000000005", "0000000000000006",
                           rep("d1", 32), rep("e1", 32)});
    EXPECT_EQ(state.state_root(), reference_tagged("OZRA-STATE-v1", data));
}

// A cheap fixed sequence of numbers and hashes for large states.
struct XorShift {
    // Must start nonzero: shifts and xors of zero give zero, so the sequence would stay there.
    std::uint64_t x;
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    Hash32 hash() {
        Hash32 h{};
        for (std::size_t i = 0; i < 32; i += 8) {
            const std::uint64_t v = next();
            // Copies in the machine's own byte order, so the hashes differ between platforms. That
            // does no harm, because the expected values are built from the same generated hashes.
            std::memcpy(h.data() + i, &v, 8);
        }
        return h;
    }
};

// Large maps reach the hasher in stretches gathered ahead and through a
// buffer that wraps every few dozen entries; the bytes must still be every
// entry in key order. The expectation is laid out from a sorted copy.
TEST(EncodingStateRoot, LargeStatesHashEveryEntryInKeyOrder) {
    ConsensusState state;
    std::vector<std::pair<OutPoint, Output>> utxos;
    std::vector<std::pair<Hash32, TrackedTicket>> tickets;
    XorShift rng{88172645463325252ull};
    const auto next = [&] { return rng.next(); };
    const auto random_hash = [&] { return rng.hash(); };
    for (int i = 0; i < 30000; ++i) {
        // The compiler may draw the two arguments in either order. The entry is therefore stored
        // first and the map is filled from that stored copy, so both sides agree. Repeated random
        // ids are not handled: the vector would keep both entries and the map one.
        utxos.emplace_back(OutPoint{random_hash(), static_cast<std::uint32_t>(next() % 4)}, Output{random_hash(), next()});
        state.utxos.insert_or_assign(utxos.back().first, utxos.back().second);
    }
    for (int i = 0; i < 6000; ++i) {
        const Hash32 id = random_hash();
        tickets.emplace_back(id, TrackedTicket{id, random_hash(), random_hash(), next(), next(), next()});
        state.tracked_tickets.insert_or_assign(id, tickets.back().second);
    }
    // Restates the map's key order independently: transaction id first, then output index.
    const auto by_outpoint = [](const auto& a, const auto& b) {
        return std::tie(a.first.transaction_id, a.first.output_index) <
               std::tie(b.first.transaction_id, b.first.output_index);
    };
    std::sort(utxos.begin(), utxos.end(), by_outpoint);
    std::sort(tickets.begin(), tickets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // A default state has height, minted and ledger_blocks at zero. The full preimage is 24 bytes,
    // two u32 counts, 30000 entries of 76 bytes and 6000 of 120, or 3,000,032 bytes.
    Bytes data = cat({u64be(0), u64be(0), u64be(0)});
    const auto put32 = [&](std::uint32_t v) {
        // Widens to eight big-endian bytes and keeps the last four, which hold the 32-bit value.
        const Bytes b = u64be(v);
        data.insert(data.end(), b.begin() + 4, b.end());
    };
    const auto put = [&](ByteView b) { data.insert(data.end(), b.begin(), b.end()); };
    put32(static_cast<std::uint32_t>(utxos.size()));
    for (const auto& [outpoint, output] : utxos) {
        put(outpoint.transaction_id);
        put32(outpoint.output_index);
        put(output.owner);
        put(u64be(output.value));
    }
    put32(static_cast<std::uint32_t>(tickets.size()));
    for (const auto& [id, ticket] : tickets) {
        put(id);
        put(u64be(ticket.start_height));
        put(u64be(ticket.budget));
        put(u64be(ticket.duration));
        put(ticket.mining_public_key);
        put(ticket.lottery_seed);
    }
    EXPECT_EQ(state.state_root(), reference_tagged("OZRA-STATE-v1", data));
}

// Roots of states that each add outputs to one base share the hashing of the
// base up to their first own output. Each must equal the root of the state
// built with its outputs inserted: outputs before, between and after the
// base's keys, around an entry of the base with the same id, several states
// with the same first key, states adding nothing, and different numbers of
// outputs (which change the encoded count, so nothing is shared across them).
TEST(EncodingStateRoot, RootsOfStatesAddingOutputsEqualTheStatesBuilt) {
    XorShift rng{0x9e3779b97f4a7c15ull};
    const auto next = [&] { return rng.next(); };
    const auto random_hash = [&] { return rng.hash(); };
    for (const std::size_t size : {0u, 3u, 5000u}) {
        SCOPED_TRACE(size);
        ConsensusState base;
        base.height = 7;
        base.minted = 1234;
        base.ledger_blocks = 3;
        std::vector<OutPoint> keys;
        for (std::size_t i = 0; i < size; ++i) {
            keys.push_back(OutPoint{random_hash(), static_cast<std::uint32_t>(next() % 3)});
            base.utxos.insert_or_assign(keys.back(), Output{random_hash(), next()});
        }
        for (int i = 0; i < 3; ++i) {
            const Hash32 id = random_hash();
            base.tracked_tickets.insert_or_assign(id, TrackedTicket{id, random_hash(), random_hash(), 1, 2, 3});
        }
        // Needed so that the middle element picked below really has base entries on both sides in
        // map order.
        std::sort(keys.begin(), keys.end());
        const Hash32 lowest{}, highest = filled(0xff);
        // The two-output and one-output lists both start at the lowest key, so they share a first
        // key but not a count. The empty lists must yield the base's own root. Within each list
        // the outputs are in key order.
        std::vector<AddedOutputs> added{
            {},
            {{OutPoint{lowest, 0}, Output{filled(1), 5}}},
            {{OutPoint{highest, 0}, Output{filled(2), 6}}, {OutPoint{highest, 1}, Output{filled(3), 7}}},
            {{OutPoint{lowest, 0}, Output{filled(4), 8}}, {OutPoint{lowest, 2}, Output{filled(4), 9}}},
            {},
        };
        for (int i = 0; i < 40; ++i) {
            const Hash32 id = random_hash();
            AddedOutputs own{{OutPoint{id, 0}, Output{random_hash(), next()}}};
            // One state in three keeps a single output, so both counts occur at random places
            // among the base's keys.
            if (i % 3 != 0) own.emplace_back(OutPoint{id, 1}, Output{random_hash(), next()});
            added.push_back(own);
        }
        if (!keys.empty()) {
            // The same id as a base entry, on both sides of its index.
            const OutPoint& held = keys[keys.size() / 2];
            // Base indexes are below 3, so adding 10 or 20 cannot hit the entry already held.
            added.push_back({{OutPoint{held.transaction_id, held.output_index + 10}, Output{filled(5), 1}}});
            // Index 0 has no lower neighbour, and subtracting from it would wrap the unsigned
            // index to its maximum.
            if (held.output_index > 0) {
                added.push_back({{OutPoint{held.transaction_id, held.output_index - 1}, Output{filled(6), 2}},
                                 {OutPoint{held.transaction_id, held.output_index + 20}, Output{filled(7), 3}}});
            }
        }
        // Five fixed states come first, so added[6] is the loop's second state, with two outputs.
        // Its repeat gives two states with the same first key and the same count. Adding fixed
        // states above would shift this index.
        added.push_back(added[6]);
        // The worker count must not affect the roots or their order, which follows that of added.
        for (const std::size_t workers : {1u, 3u}) {
            const std::vector<Hash32> roots = state_roots_with_outputs(base, added, workers);
            ASSERT_EQ(roots.size(), added.size());
            for (std::size_t i = 0; i < added.size(); ++i) {
                // Starts from a fresh copy of the base, so outputs of one state cannot leak into
                // the next.
                ConsensusState built = base;
                for (const auto& [outpoint, output] : added[i]) built.utxos.insert_or_assign(outpoint, output);
                EXPECT_EQ(roots[i], built.state_root()) << "state " << i << " on " << workers << " workers";
            }
        }
    }
}

TEST(EncodingBlock, CanonicalSizeIsHeaderAndLengthPrefixedTickets) {
    HeartbeatBlock block;
    block.header.network = "ozra-mainnet-candidate";
    block.tickets = {sample_ticket(true), sample_ticket(false)};
    block.sidecar = Sidecar{sample_candidate(), {legacy_transaction()}};
    // The sidecar is set above but has no term here, so the size must not count it. The sample
    // tickets contribute 267 and 227 bytes with their prefixes, plus a four-byte count.
    const std::uint64_t expected = block.header.canonical().size() + 4 + (4 + sample_ticket(true).canonical(true).size()) +
                                   (4 + sample_ticket(false).canonical(true).size());
    EXPECT_EQ(block.canonical_size(), expected);
}

TEST(EncodingTaggedHash, StreamedAndOneShotAgree) {
    const Bytes data = hx({rep("5a", 200)});
    EXPECT_EQ(tagged_hash("OZRA-TX-v1", data), reference_tagged("OZRA-TX-v1", data));
    Sha256 running;
    // Writes the u64 length before the bytes, so one call for the tag and one for the data
    // reproduce the tagged preimage. Its 8 + 10 + 8 + 200 = 226 bytes span several 64-byte SHA-256
    // blocks.
    put_bytes_to_hasher(running, "OZRA-TX-v1");
    put_bytes_to_hasher(running, ByteView(data));
    EXPECT_EQ(running.finish(), reference_tagged("OZRA-TX-v1", data));
}

}  // namespace
}  // namespace ozra::consensus::encoding_test
