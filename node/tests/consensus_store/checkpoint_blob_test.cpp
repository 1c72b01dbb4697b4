/*
 * Pins down the byte format of encoded consensus states and how the decoder refuses bad ones,
 * without a database. sample_state and sample_payload give the same state as a structure and as
 * bytes written out by hand, so an encoder and decoder that drift together are still caught. Most
 * damage cases alter a payload and then seal it with with_digest, since the checksum is tested
 * before the content and would hide the error. Offsets 136 and 144 come from the layout: 136 bytes
 * of fixed fields, an 8-byte work length, then the work.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "adapters/consensus_store/checkpoint_blob.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "support/filled.hpp"

namespace ozra::adapters::consensus_store {
namespace {

using consensus::ConsensusState;

using ozra::test::filled;

Bytes unhex(const std::string& text) { return from_hex(text).value(); }

// Works on its own copy of the payload, so a caller can seal several variants of one original.
Bytes with_digest(Bytes payload) {
    const Hash32 digest = Sha256::digest(payload);
    payload.insert(payload.end(), digest.begin(), digest.end());
    return payload;
}

std::string hash_hex(std::uint8_t byte) { return hex(filled(byte)); }

// Neighbouring fields hold different values, so swapping two of them in the encoding would change
// the bytes. Numbers such as 0x0102 also show the byte order, as 02 01.
ConsensusState sample_state() {
    ConsensusState state;
    state.height = 0x0102;
    state.block_hash = filled(0x11);
    state.block_timestamp = 0x1700000000;
    state.target = filled(0x22);
    state.genesis_timestamp = 5;
    state.ledger_anchor = filled(0x33);
    state.ledger_blocks = 7;
    state.minted = 0x0a0b;
    state.work = BigUint(0x010203);
    state.utxos.insert_or_assign({filled(0x44), 0x01020304}, {filled(0x55), 9});
    consensus::TrackedTicket ticket;
    ticket.id = filled(0x66);
    ticket.mining_public_key = filled(0x77);
    ticket.lottery_seed = filled(0x88);
    ticket.start_height = 1;
    ticket.budget = 2;
    ticket.duration = 3;
    // The payload holds the ticket id once, so the map key and ticket.id must agree for decoding
    // to give back the same map.
    state.tracked_tickets.insert_or_assign(ticket.id, ticket);
    state.recent_heartbeats.push_back({filled(0x99), filled(0xaa), 4});
    state.recent_timestamps = {10, 11};
    return state;
}

// The payload of sample_state(), field by field, little-endian.
Bytes sample_payload() {
    // The work bytes are the exception to the byte order: big-endian (010203) after a
    // little-endian length. A ticket has its three numbers between id and mining key, and a
    // heartbeat has its number before its hashes, although sample_state lists it last. The total
    // is 463 bytes.
    return unhex("0201000000000000" + hash_hex(0x11) + "0000000017000000" + hash_hex(0x22) + "0500000000000000" +
                 hash_hex(0x33) + "0700000000000000" + "0b0a000000000000" + "0300000000000000" + "010203" +
                 "0100000000000000" + hash_hex(0x44) + "04030201" + hash_hex(0x55) + "0900000000000000" +
                 "0100000000000000" + hash_hex(0x66) + "0100000000000000" + "0200000000000000" +
                 "0300000000000000" + hash_hex(0x77) + hash_hex(0x88) +  //
                 "0100000000000000" + "0400000000000000" + hash_hex(0x99) + hash_hex(0xaa) +
                 "0200000000000000" + "0a00000000000000" + "0b00000000000000");
}

TEST(CheckpointBlob, EncodesFieldByFieldAndDecodesBack) {
    const ConsensusState state = sample_state();
    const Bytes blob = encode_checkpoint(state);
    EXPECT_EQ(hex(blob), hex(with_digest(sample_payload())));
    auto decoded = decode_checkpoint(blob);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(*decoded, state);
}

// A state of a few thousand outputs makes a blob of hundreds of KB: it is
// built in one allocation of its exact size, whatever the sections hold.
TEST(CheckpointBlob, IsBuiltInOneAllocationOfItsSize) {
    ConsensusState state = sample_state();
    for (std::uint8_t i = 0; i < 40; ++i) state.recent_heartbeats.push_back({filled(i), filled(0xbb), i});
    state.recent_timestamps.assign(11, 7);
    // The first state adds 40 heartbeats of 72 bytes and 9 timestamps of 8, taking the blob from
    // 495 to 3447 bytes; the default state covers empty sections.
    for (const ConsensusState& each : {state, ConsensusState{}, sample_state()}) {
        const Bytes blob = encode_checkpoint(each);
        EXPECT_EQ(blob.capacity(), blob.size());
    }
}

// A large state is handed on in bounded pieces that make up the blob, its
// digest last; a sink that refuses a piece stops the encoding.
TEST(CheckpointBlob, PiecesAreBoundedAndMakeUpTheBlob) {
    ConsensusState state = sample_state();
    for (std::uint32_t i = 0; i < 2000; ++i) state.utxos.insert_or_assign({filled(0x12), i}, {filled(0x13), i});
    std::vector<Bytes> pieces;
    const auto digest = encode_checkpoint_in_pieces(state, [&](ByteView piece) -> Status {
        // A view does not own its bytes, so each piece is copied during the call instead of being
        // kept as a view.
        pieces.emplace_back(piece.begin(), piece.end());
        return {};
    });
    ASSERT_TRUE(digest);
    ASSERT_GT(pieces.size(), 4u);
    Bytes joined;
    for (const Bytes& piece : pieces) {
        // A piece may pass the limit by one entry at most. The ticket sets the margin as the
        // longest kind: 120 bytes in the sample, against 76 for an output and 72 for a heartbeat.
        EXPECT_LE(piece.size(), CHECKPOINT_PIECE_BYTES + TICKET_ENTRY_BYTES);
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(pieces.back(), Bytes(digest->begin(), digest->end()));
    const Bytes payload(joined.begin(), joined.end() - 32);
    EXPECT_EQ(*digest, Sha256::digest(payload));
    EXPECT_EQ(decode_checkpoint(joined).value(), state);

    int calls = 0;
    const auto refused = encode_checkpoint_in_pieces(state, [&](ByteView) -> Status {
        // Refusing the second call shows a stop midway; a count that stays at 2 means not even the
        // digest is sent afterwards.
        if (++calls == 2) return fail("disk full");
        return {};
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "disk full");
    EXPECT_EQ(calls, 2);
}

TEST(CheckpointBlob, EmptyStateAndZeroWork) {
    ConsensusState state;
    state.recent_timestamps = {42};
    const Bytes blob = encode_checkpoint(state);
    // W = 1: zero work is the single byte 0x00.
    ASSERT_EQ(blob.size(), 136u + 8 + 1 + 8 + 8 + 8 + 8 + 8 + 32);
    EXPECT_EQ(blob[136], 1);
    EXPECT_EQ(blob[144], 0);
    EXPECT_EQ(decode_checkpoint(blob).value(), state);

    // W = 0 reads as zero too, and so do leading zero bytes of a longer work field.
    Bytes payload(blob.begin(), blob.end() - 32);
    Bytes no_work = payload;
    // The byte and its length must change together, or the counts after the work would be read one
    // byte off.
    no_work.erase(no_work.begin() + 144);
    no_work[136] = 0;
    EXPECT_EQ(decode_checkpoint(with_digest(no_work)).value(), state);
    Bytes padded = payload;
    padded.insert(padded.begin() + 144, 70, 0);
    padded[136] = 71;
    EXPECT_EQ(decode_checkpoint(with_digest(padded)).value(), state);
    // Work beyond what any chain can reach is refused rather than cut.
    padded[144] = 1;
    EXPECT_EQ(decode_checkpoint(with_digest(padded)).error().chain(), "checkpoint state work exceeds 512 bits");
}

TEST(CheckpointBlob, DamagedBlobsAreRefused) {
    const Bytes payload = sample_payload();
    // Offsets into the sample payload: the output count sits after the 3 work bytes.
    const std::size_t output_count_at = 144 + 3;
    const std::size_t timestamps_count_at = payload.size() - 8 - 2 * 8;
    auto with_u64_at = [&](std::size_t offset, std::uint64_t value) {
        Bytes changed = payload;
        for (int i = 0; i < 8; ++i) changed[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return with_digest(changed);
    };
    struct Case {
        const char* name;
        Bytes blob;
        const char* message;
    };
    Bytes trailing = payload;
    trailing.push_back(0);
    // An output count of 2 makes the second 76-byte entry run into the ticket section, so the next
    // count falls on 0x77 key bytes. For 2^62 outputs, 76 * 2^62 is 19 * 2^64, which wraps to 0 in
    // 64 bits; a size check by plain multiplication would let it through.
    const Case cases[] = {
        {"31 bytes", Bytes(31, 0), "checkpoint state is truncated"},
        {"digest of an empty payload", with_digest({}), "checkpoint state is truncated"},
        {"payload cut inside the fixed fields", with_digest(Bytes(payload.begin(), payload.begin() + 100)),
         "checkpoint state is truncated"},
        {"work length past the end", with_u64_at(136, 1u << 20), "checkpoint state is truncated"},
        {"output count beyond the rest", with_u64_at(output_count_at, 2), "checkpoint state is truncated"},
        {"output count whose size overflows", with_u64_at(output_count_at, std::uint64_t{1} << 62),
         "checkpoint state is truncated"},
        {"largest timestamp count", with_u64_at(timestamps_count_at, std::numeric_limits<std::uint64_t>::max()),
         "checkpoint state is truncated"},
        {"payload cut before a count", with_digest(Bytes(payload.begin(), payload.end() - 16 - 4)),
         "checkpoint state is truncated"},
        {"one byte after the timestamps", with_digest(trailing), "checkpoint state has trailing bytes"},
        {"fewer timestamps than bytes", with_u64_at(timestamps_count_at, 1), "checkpoint state has trailing bytes"},
    };
    for (const Case& c : cases) {
        auto decoded = decode_checkpoint(c.blob);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().chain(), c.message) << c.name;
    }

    const Bytes blob = with_digest(payload);
    // Covers the digest bytes as well as the payload. Flips in a length or count must also give
    // the checksum message, which shows that nothing is parsed before the digest matches.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Bytes flipped = blob;
        flipped[i] ^= 0x01;
        auto decoded = decode_checkpoint(flipped);
        ASSERT_FALSE(decoded) << "byte " << i;
        EXPECT_EQ(decoded.error().chain(), "checkpoint state fails its checksum") << "byte " << i;
    }
}

TEST(CheckpointBlob, RepeatedMapKeysKeepTheLaterEntry) {
    Bytes payload = sample_payload();
    const std::size_t output_at = 144 + 3 + 8;
    // A separate copy is needed because a vector must not insert a range of its own elements. One
    // output is 32 + 4 + 32 + 8 = 76 bytes, so its value starts at 68.
    Bytes second(payload.begin() + output_at, payload.begin() + output_at + 76);
    second[68] = 0x2a;  // same outpoint, value 42
    payload.insert(payload.begin() + output_at + 76, second.begin(), second.end());
    // The count lies before the inserted bytes, so its offset of 147 still holds.
    payload[144 + 3] = 2;
    auto decoded = decode_checkpoint(with_digest(payload));
    ASSERT_TRUE(decoded) << decoded.error().chain();
    // One entry with 42 instead of 9 means the decoder overwrites on a repeated key; a plain
    // insert would have kept the 9.
    ASSERT_EQ(decoded->utxos.size(), 1u);
    EXPECT_EQ(decoded->utxos.begin()->second.value, 42u);
}

}  // namespace
}  // namespace ozra::adapters::consensus_store
