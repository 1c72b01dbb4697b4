#include "consensus/encoding.hpp"

#include "consensus/encoding/golden.hpp"
#include "support/network_select.hpp"
#include "consensus/hashing.hpp"

namespace ozra::consensus::encoding_test {
namespace {

HeartbeatHeader stratum_fields_header(std::string network, std::uint64_t height) {
    HeartbeatHeader h;
    h.network = std::move(network);
    h.height = height;
    h.parent = filled(0xa0);
    h.timestamp = 0x6a5f1234;
    h.target = filled(0xa1);
    h.nonce = 0x0badcafe;
    h.miner_public_key = filled(0xa2);
    h.tickets_root = filled(0xa3);
    h.post_state_root = filled(0xa4);
    h.payout_commitment = filled(0xa5);
    h.block_version = 0x20000000;
    h.extranonce = 0x0102030405060708ULL;
    h.reward_split = {RewardShare{filled(0xa6), 0x1234}};
    return h;
}

// Everything up to the payout commitment, for a header built above.
Bytes common_fields(std::string_view network, std::string_view height_hex) {
    const std::string_view length_hex = network.size() == 22 ? "00000016" : "0000000c";
    return cat({hx({"0003", length_hex}), as_bytes(network),
                hx({height_hex, "01", rep("a0", 32), "000000006a5f1234", rep("a1", 32), "000000000badcafe",
                    rep("a2", 32), rep("a3", 32), "00", rep("a4", 32), rep("a5", 32)})});
}

const std::string STRATUM_TAIL = "20000000" "0102030405060708" "00000001" + rep("a6", 32) + "1234";

void expect_activation_switch(std::string network, std::uint64_t activation, std::string_view below_hex,
                              std::string_view at_hex) {
    // Below the activation height the Stratum fields are not written at all,
    // even when set.
    const HeartbeatHeader below = stratum_fields_header(network, activation - 1);
    EXPECT_EQ(below.canonical(), common_fields(network, below_hex));
    EXPECT_EQ(canonical_header_hash(below), reference_tagged("OZRA-HEARTBEAT-v1", common_fields(network, below_hex)));

    const HeartbeatHeader at = stratum_fields_header(network, activation);
    EXPECT_EQ(at.canonical(), cat({common_fields(network, at_hex), hx({STRATUM_TAIL})}));

    // From the activation height an empty split still writes its count.
    HeartbeatHeader empty_split = at;
    empty_split.reward_split.clear();
    EXPECT_EQ(empty_split.canonical(),
              cat({common_fields(network, at_hex), hx({"20000000", "0102030405060708", "00000000"})}));
}

TEST(EncodingHeader, MainnetActivationSwitch) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    expect_activation_switch("ozra-mainnet-candidate", 49'700, "000000000000c223", "000000000000c224");
}

TEST(EncodingHeader, TestnetActivationSwitch) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    expect_activation_switch("ozra-testnet", 314, "0000000000000139", "000000000000013a");
}

TEST(EncodingHeader, OptionalValuesAndWorkCommitment) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    HeartbeatHeader genesis;
    genesis.network = "ozra-mainnet-candidate";
    genesis.timestamp = 1;
    genesis.nonce = 2;
    genesis.candidate_hash = filled(0xb1);
    const Bytes golden = cat({hx({"0003", "00000016"}), as_bytes("ozra-mainnet-candidate"),
                              hx({"0000000000000000", "00", "0000000000000001", rep("00", 32), "0000000000000002",
                                  rep("00", 32), rep("00", 32), "01", rep("b1", 32), rep("00", 32), rep("00", 32)})});
    EXPECT_EQ(genesis.canonical(), golden);

    // The work commitment leaves out timestamp, nonce, block version and
    // extranonce, and always writes the split, whatever the height.
    const HeartbeatHeader header = stratum_fields_header("ozra-mainnet-candidate", 5);
    const Bytes work_data = cat({hx({"0003", "00000016"}), as_bytes("ozra-mainnet-candidate"),
                                 hx({"0000000000000005", "01", rep("a0", 32), rep("a1", 32), rep("a2", 32),
                                     rep("a3", 32), "00", rep("a4", 32), rep("a5", 32), "00000001", rep("a6", 32),
                                     "1234"})});
    EXPECT_EQ(header.work_commitment(), reference_tagged("OZRA-HEARTBEAT-WORK-v1", work_data));
    HeartbeatHeader no_split = header;
    no_split.reward_split.clear();
    no_split.timestamp = 99;
    no_split.nonce = 98;
    no_split.extranonce = 97;
    no_split.block_version = 96;
    const Bytes no_split_data = cat({hx({"0003", "00000016"}), as_bytes("ozra-mainnet-candidate"),
                                     hx({"0000000000000005", "01", rep("a0", 32), rep("a1", 32), rep("a2", 32),
                                         rep("a3", 32), "00", rep("a4", 32), rep("a5", 32), "00000000"})});
    EXPECT_EQ(no_split.work_commitment(), reference_tagged("OZRA-HEARTBEAT-WORK-v1", no_split_data));
}

// The nonce search's hasher gives, for every nonce, the hash of the header's
// golden bytes with that nonce in them, whatever nonce the header it was made
// from carried; the headers vary what moves the nonce within the bytes and how
// the bytes fall on 64-byte blocks (network name, parent, candidate hash).
TEST(EncodingHeader, NonceHasherMatchesTheGoldenBytesForEveryNonce) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    struct Case {
        std::string network;
        bool parent;
        bool candidate;
    };
    const Case cases[] = {
        {"ozra-mainnet-candidate", true, false},
        {"ozra-mainnet-candidate", false, true},
        {"ozra-testnet", true, true},
        {"", false, false},
        {std::string(70, 'n'), true, false},
    };
    const std::uint64_t nonces[] = {0, 1, 0x0badcafe, 0xffffffffULL, 0x100000000ULL, ~std::uint64_t{0}};
    for (const Case& c : cases) {
        HeartbeatHeader h = stratum_fields_header(c.network, 7);
        if (!c.parent) h.parent.reset();
        if (c.candidate) h.candidate_hash = filled(0xb1);
        const CanonicalHeaderHasher hash_with_nonce(h);
        for (const std::uint64_t nonce : nonces) {
            // The golden layout: the nonce's eight big-endian bytes follow the
            // network, height, parent, timestamp and target.
            const std::size_t nonce_at = 2 + 4 + c.network.size() + 8 + (c.parent ? 33 : 1) + 8 + 32;
            Bytes golden = h.canonical();
            for (int i = 0; i < 8; ++i) golden[nonce_at + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
            EXPECT_EQ(hash_with_nonce(nonce), reference_tagged("OZRA-HEARTBEAT-v1", golden))
                << "network of " << c.network.size() << " bytes, nonce " << nonce;
            HeartbeatHeader with_nonce = h;
            with_nonce.nonce = nonce;
            EXPECT_EQ(with_nonce.canonical(), golden);
        }
    }
}

}  // namespace
}  // namespace ozra::consensus::encoding_test
