/*
 * Builds a genesis block and its state from a network's parameters through pinned_genesis_for and
 * compares them with pinned or separately derived values. The result holds either both or an
 * error, so success is asserted before it is dereferenced. The first test covers both networks,
 * the next two check what one network's genesis pays and commits to, and the last shows that
 * altered parameters give an error.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "consensus/bootstrap.hpp"
#include "consensus/genesis.hpp"
#include "consensus/hashing.hpp"
#include "consensus/network.hpp"
#include "consensus/payout.hpp"

namespace ozra::consensus {
namespace {

TEST(Genesis, EachNetworkReproducesItsPinnedHash) {
    for (const ChainParams* params : {&mainnet_params(), &testnet_params()}) {
        auto genesis = pinned_genesis_for(*params);
        ASSERT_TRUE(genesis) << params->display_name << ": " << genesis.error().to_string();
        const HeartbeatHeader& h = genesis->block.header;
        const ConsensusState& s = genesis->state;
        EXPECT_EQ(h.hash(), params->genesis_hash);
        EXPECT_EQ(h.nonce, params->genesis_nonce);
        EXPECT_EQ(h.network, params->network_id);
        EXPECT_EQ(s.block_hash, params->genesis_hash);
        // The header commits to the state, so a change in anything the root covers shows up here
        // even if no other line compares it.
        EXPECT_EQ(s.state_root(), h.post_state_root);
        EXPECT_EQ(s.genesis_timestamp, params->genesis_timestamp);
        EXPECT_EQ(s.block_timestamp, params->genesis_timestamp);
        ASSERT_EQ(s.recent_heartbeats.size(), 1u);
        EXPECT_EQ(s.recent_heartbeats[0], (Heartbeat{params->genesis_hash, GENESIS_LEDGER_ANCHOR, 0}));
        EXPECT_EQ(s.recent_timestamps, std::vector<std::uint64_t>{params->genesis_timestamp});
    }
    EXPECT_NE(mainnet_params().genesis_hash, testnet_params().genesis_hash);
}

TEST(Genesis, StateMintsOnePayoutToTheBootstrapAddress) {
    auto genesis = pinned_genesis_for(testnet_params());
    ASSERT_TRUE(genesis);
    const ConsensusState& s = genesis->state;
    EXPECT_EQ(s.height, 0u);
    EXPECT_EQ(s.ledger_blocks, 0u);
    EXPECT_EQ(s.minted, 100'000'000u);
    EXPECT_EQ(s.work, BigUint(67'108'864));
    EXPECT_EQ(s.ledger_anchor, GENESIS_LEDGER_ANCHOR);
    EXPECT_TRUE(s.tracked_tickets.empty());
    ASSERT_EQ(s.utxos.size(), 1u);
    const auto& [outpoint, output] = *s.utxos.begin();
    const Hash32& key = bootstrap_public_key();
    // The same key is hashed under two tags, so the payout's outpoint id and its address differ
    // although both derive from it.
    EXPECT_EQ(outpoint, (OutPoint{tagged_hash("OZRA-GENESIS-PAYOUT-v1", key), 0}));
    EXPECT_EQ(output, (Output{tagged_hash("OZRA-ADDRESS-v1", key), 100'000'000}));
    EXPECT_EQ(genesis->block.header.miner_public_key, key);
    EXPECT_TRUE(genesis->block.tickets.empty());
    EXPECT_FALSE(genesis->block.sidecar.has_value());
}

TEST(Genesis, PayoutCommitmentIsTheAmountUnderTheHeartbeatPayoutTag) {
    auto genesis = pinned_genesis_for(mainnet_params());
    ASSERT_TRUE(genesis);
    // u64 100,000,000 big-endian, assembled by hand.
    const Bytes amount{0x00, 0x00, 0x00, 0x00, 0x05, 0xf5, 0xe1, 0x00};
    EXPECT_EQ(genesis->block.header.payout_commitment, tagged_hash("OZRA-HEARTBEAT-PAYOUT-v1", amount));
    // Putting the same amount in a PayoutBreakdown gives another commitment, so the two forms are
    // not interchangeable for genesis.
    EXPECT_NE(genesis->block.header.payout_commitment, (PayoutBreakdown{0, 0, 0, 0, 100'000'000}).commitment());
}

TEST(Genesis, ChangedNonceOrHashDoesNotIdentifyTheNetwork) {
    ChainParams other_nonce = testnet_params();
    other_nonce.genesis_nonce += 1;
    ChainParams other_hash = testnet_params();
    // XOR with 1 flips the lowest bit of the last byte, so the hash is sure to differ whatever
    // that byte was.
    other_hash.genesis_hash[31] ^= 1;
    for (const ChainParams& params : {other_nonce, other_hash}) {
        auto genesis = pinned_genesis_for(params);
        ASSERT_FALSE(genesis);
        EXPECT_EQ(genesis.error().to_string(), "genesis hash does not identify this network");
    }
}

}  // namespace
}  // namespace ozra::consensus
