/*
 * Checks block hashing, proof of work, compact targets and block work against known values, many
 * assembled by hand. From the activation height the work commitment goes into a coinbase, the
 * coinbase's double SHA-256 is the merkle root, and an 80-byte header holding that root is hashed
 * the same way and reversed. Below that height a tagged hash of the canonical bytes is used. Tests
 * that build headers select their network first, because the switch height depends on it.
 */
#include "consensus/pow.hpp"

#include <algorithm>

#include "consensus/encoding.hpp"
#include "consensus/encoding/golden.hpp"
#include "support/network_select.hpp"

namespace ozra::consensus::encoding_test {
namespace {

// Every byte differs, so a wrong byte order in the 80-byte header shows up; a repeated byte would
// hide it.
const std::string SEQUENCE = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string SEQUENCE_REVERSED = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";

HeartbeatHeader stratum_header_fields(std::uint64_t height) {
    HeartbeatHeader h;
    h.network = "ozra-mainnet-candidate";
    h.height = height;
    h.parent = *hash_from_hex(SEQUENCE);
    h.timestamp = 0x6a5f1234;
    h.target = POW_LIMIT;
    h.nonce = 0x0badcafe;
    h.miner_public_key = filled(0xc1);
    h.tickets_root = filled(0xc2);
    h.candidate_hash = filled(0xc3);
    h.post_state_root = filled(0xc4);
    h.payout_commitment = filled(0xc5);
    h.block_version = 0x20000000;
    h.extranonce = 0x0102030405060708ULL;
    h.reward_split = {RewardShare{filled(0xc6), 100}};
    return h;
}

TEST(PowStratum, HeaderCoinbaseAndHashAssembledByHand) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    const HeartbeatHeader header = stratum_header_fields(49'700);

    const Bytes work_data = cat({hx({"0003", "00000016"}), as_bytes("ozra-mainnet-candidate"),
                                 hx({"000000000000c224", "01", SEQUENCE, "0000003f", rep("ff", 28), rep("c1", 32),
                                     rep("c2", 32), "01", rep("c3", 32), rep("c4", 32), rep("c5", 32), "00000001",
                                     rep("c6", 32), "0064"})});
    const Hash32 commitment = reference_tagged("OZRA-HEARTBEAT-WORK-v1", work_data);
    EXPECT_EQ(header.work_commitment(), commitment);

    // 81 bytes: 4 version, 1 input count, 32 zero bytes and a 4-byte index for the absent previous
    // output, 1 script length and 39 of script. The script length 2f is 47: pushes of the height
    // (1 + 4), the commitment (1 + 32) and the extranonce (1 + 8), whose 8 bytes go between the
    // two parts.
    const Bytes first = cat({hx({"01000000", "01", rep("00", 32), "ffffffff", "2f", "04", "24c20000", "20"}),
                             commitment, hx({"08"})});
    const Bytes second = hx({"ffffffff", "01", "0000000000000000", "01", "6a", "00000000"});
    ASSERT_EQ(first.size(), 81u);
    const auto parts = header.coinbase_parts();
    EXPECT_EQ(Bytes(parts.first.begin(), parts.first.end()), first);
    EXPECT_EQ(Bytes(parts.second.begin(), parts.second.end()), second);

    // The coinbase is the only transaction, so its hash is the root itself. The extranonce goes in
    // big-endian, unlike the height in the script.
    const Hash32 root = openssl_sha256d(cat({first, hx({"0102030405060708"}), second}));
    EXPECT_EQ(coinbase_merkle_root(parts.first, header.extranonce, parts.second), root);

    // 4 + 32 + 32 + 4 + 4 + 4 = 80 bytes. The integers are little-endian and the parent is
    // reversed, while the root keeps the byte order of the digest. ffff3f1d is the compact limit
    // 0x1d3fffff.
    const Bytes header80 =
        cat({hx({"00000020", SEQUENCE_REVERSED}), root, hx({"34125f6a", "ffff3f1d", "fecaad0b"})});
    const auto stratum = header.stratum_header();
    EXPECT_EQ(Bytes(stratum.begin(), stratum.end()), header80);

    Hash32 expected = openssl_sha256d(header80);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(header.hash(), expected);

    // Below the activation height the same fields hash with the tagged form.
    const HeartbeatHeader below = stratum_header_fields(49'699);
    EXPECT_EQ(below.hash(), reference_tagged("OZRA-HEARTBEAT-v1", below.canonical()));
}

TEST(PowStratum, TestnetSwitchesAt314) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    HeartbeatHeader below = stratum_header_fields(313);
    below.network = "ozra-testnet";
    EXPECT_EQ(below.hash(), reference_tagged("OZRA-HEARTBEAT-v1", below.canonical()));
    HeartbeatHeader at = below;
    at.height = 314;
    const auto stratum = at.stratum_header();
    Hash32 expected = openssl_sha256d(stratum);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(at.hash(), expected);
    // The height in the coinbase is the low 32 bits, little-endian.
    EXPECT_EQ(hex(ByteView(at.coinbase_parts().first).subspan(42, 5)), "043a010000");
}

TEST(PowStratum, ExtranonceAndSplitReachTheHash) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    const HeartbeatHeader base = stratum_header_fields(50'000);
    HeartbeatHeader other_extranonce = base;
    other_extranonce.extranonce += 1;
    const auto p = base.coinbase_parts();
    EXPECT_NE(coinbase_merkle_root(p.first, base.extranonce, p.second),
              coinbase_merkle_root(p.first, other_extranonce.extranonce, p.second));
    EXPECT_NE(base.hash(), other_extranonce.hash());

    HeartbeatHeader other_split = base;
    other_split.reward_split[0].basis_points = 101;
    EXPECT_NE(base.work_commitment(), other_split.work_commitment());
    // The split is not in the 80 bytes itself; it changes the hash through the work commitment,
    // the coinbase and the merkle root.
    EXPECT_NE(base.hash(), other_split.hash());

    // The work commitment does not cover the four fields the 80 bytes carry.
    HeartbeatHeader mined = base;
    mined.nonce = 1;
    mined.timestamp = 2;
    mined.block_version = 3;
    mined.extranonce = 4;
    EXPECT_EQ(base.work_commitment(), mined.work_commitment());
    EXPECT_NE(base.hash(), mined.hash());
}

// Headers mined once for these tests: their hashes meet the proof-of-work limit.
HeartbeatHeader mined_header(std::uint64_t height) {
    // The two nonces belong to exactly these field values, so changing a hashed field means
    // searching for new ones. Below activation the Stratum fields keep their defaults, since
    // setting them is refused.
    HeartbeatHeader h;
    h.network = "ozra-mainnet-candidate";
    h.height = height;
    h.parent = filled(0x5a);
    h.timestamp = 1'800'000'000;
    h.target = POW_LIMIT;
    h.miner_public_key = filled(1);
    h.tickets_root = filled(2);
    h.post_state_root = filled(3);
    h.payout_commitment = filled(4);
    if (height >= 49'700) {
        h.block_version = 0x20000000;
        h.extranonce = 7;
        h.nonce = 63'330'544;
    } else {
        h.nonce = 121'011'017;
    }
    return h;
}

TEST(PowCheck, MinedHeadersPassAndEveryRuleFails) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    const HeartbeatHeader stratum = mined_header(49'700);
    const HeartbeatHeader tagged = mined_header(49'699);
    EXPECT_EQ(hex(stratum.hash()), "0000001dd3e49b80ca988cc4d9b0845181158a0e0eff8045c47e03fc531e15b9");
    EXPECT_EQ(hex(tagged.hash()), "000000191c9bf3d15277a3d71ec9f0f747ed900e11e241bae61edbcec76dd768");
    const ConsensusError not_met = ConsensusError::invalid("proof of work does not meet target");

    for (const HeartbeatHeader& mined : {stratum, tagged}) {
        EXPECT_TRUE(check_proof_of_work(mined)) << mined.height;

        // The hash against a smaller target.
        HeartbeatHeader harder = mined;
        harder.target = *hash_from_hex("00000010" + rep("00", 28));
        EXPECT_EQ(check_proof_of_work(harder).error(), not_met);

        // A target one above the limit fails whatever the hash.
        HeartbeatHeader above_limit = mined;
        above_limit.target = *hash_from_hex("00000040" + rep("00", 28));
        EXPECT_EQ(check_proof_of_work(above_limit).error(), not_met);

        HeartbeatHeader other_nonce = mined;
        other_nonce.nonce += 1;
        EXPECT_EQ(check_proof_of_work(other_nonce).error(), not_met);
    }

    // The encoding rule comes first.
    HeartbeatHeader early_fields = tagged;
    // Below activation the extranonce is not part of the hashed bytes, so the work itself still
    // holds and only the encoding rule can refuse this.
    early_fields.extranonce = 1;
    EXPECT_EQ(check_proof_of_work(early_fields).error(),
              ConsensusError::invalid("Stratum header fields before activation"));
    HeartbeatHeader wide_nonce = stratum;
    // Adding 2^32 leaves the low 32 bits as mined. Cut to four bytes, the nonce would give the
    // same 80 bytes and hash, so the width rule must refuse it.
    wide_nonce.nonce += std::uint64_t{1} << 32;
    EXPECT_EQ(check_proof_of_work(wide_nonce).error(),
              ConsensusError::invalid("header field does not fit the Stratum header"));
}

TEST(PowCompactTarget, Table) {
    struct Case {
        std::string target;
        std::uint32_t compact;
    };
    // The top byte is the size in bytes and the low three hold the leading bytes. 0x1234 has size
    // 2 and is padded to 123400. A leading byte of 0x80 or more would set the mantissa's sign bit,
    // so it moves down one byte and the size grows by one: thirty bytes starting 801234 give 1f
    // and 008012.
    const Case cases[] = {
        {rep("00", 32), 0},
        {"0000003f" + rep("ff", 28), 0x1d3fffff},            // the proof-of-work limit
        {rep("00", 31) + "01", 0x01010000},                  // size 1
        {rep("00", 31) + "80", 0x02008000},                  // size 1, top bit set
        {rep("00", 30) + "1234", 0x02123400},                // size 2
        {rep("00", 28) + "12345678", 0x04123456},            // truncated, never rounded up
        {rep("00", 28) + "123456ff", 0x04123456},
        {"0000" "80123456" + rep("ff", 26), 0x1f008012},    // leading 0x80 moves into the mantissa
        {rep("ff", 32), 0x2100ffff},
        {"7f" + rep("ff", 31), 0x207fffff},
    };
    for (const Case& c : cases) {
        const auto target = hash_from_hex(c.target);
        ASSERT_TRUE(target) << c.target;
        EXPECT_EQ(compact_target(*target), c.compact) << c.target;
    }
}

TEST(PowBlockWork, Table) {
    EXPECT_EQ(block_work(Hash32{}).error(), ConsensusError::invalid("target out of range"));
    EXPECT_EQ(*block_work(filled(0xff)), BigUint(1));
    // The limit plus one is 0x40 x 2^224 = 2^230, and 2^256 / 2^230 = 2^26 = 67,108,864.
    EXPECT_EQ(*block_work(POW_LIMIT), BigUint(67'108'864));
    // t + 1 not a power of two: one more than floor(2^256 / (t + 1)).
    Hash32 one{};
    one[31] = 1;
    EXPECT_EQ(*block_work(one), BigUint::power_of_two(255));
    Hash32 two{};
    two[31] = 2;
    // 2^256 leaves remainder 1 on division by 3, so the quotient is rounded up.
    EXPECT_EQ(*block_work(two), BigUint::power_of_two(256) / BigUint(3) + BigUint(1));
}

}  // namespace
}  // namespace ozra::consensus::encoding_test
