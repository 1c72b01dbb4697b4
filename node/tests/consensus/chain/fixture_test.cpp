// The committed fixture chain has the shape its README promises.

#include <gtest/gtest.h>

#include "consensus/network.hpp"
#include "consensus/pow.hpp"
#include "support/chain_fixture.hpp"
#include "support/network_select.hpp"

namespace ozra::consensus {
namespace {

using ozra::testing::chain_fixture;

// Walks each branch by carrying the previous block's hash forward as the expected parent, so a
// broken link fails at the next header and a wrong last block fails against the recorded tip.
TEST(FixtureChain, BranchesHaveTheirHeightsParentsAndProofOfWork) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    const auto& f = chain_fixture();
    EXPECT_EQ(f.genesis, testnet_params().genesis_hash);
    // ASSERT ends the test on a mismatch, because fork_height - 1 and the [0] accesses below rely
    // on this shape.
    ASSERT_EQ(f.main_length, 30u);
    ASSERT_EQ(f.fork_height, 25u);
    ASSERT_EQ(f.side_length, 6u);
    ASSERT_EQ(f.invalid_branch_length, 6u);

    // The main branch leaves genesis out: index 0 holds height 1, stamped 60 s after genesis, and
    // index 29 holds height 30, stamped 1800 s after it.
    Hash32 parent = f.genesis;
    for (std::size_t i = 0; i < f.main().size(); ++i) {
        const HeartbeatHeader& h = f.main()[i].header;
        EXPECT_EQ(h.height, i + 1);
        EXPECT_EQ(h.parent, parent);
        EXPECT_EQ(h.timestamp, testnet_params().genesis_timestamp + 60 * h.height);
        parent = h.hash();
    }
    EXPECT_EQ(parent, f.main_tip);
    // Index 24 is the block at height 25, the last one that the main and side branches share.
    parent = f.main()[f.fork_height - 1].header.hash();
    for (const HeartbeatBlock& b : f.side()) {
        EXPECT_EQ(b.header.parent, parent);
        parent = b.header.hash();
    }
    EXPECT_EQ(parent, f.side_tip);
    // The invalid branch leaves the side branch after its first block, not the main branch.
    EXPECT_EQ(f.invalid_branch()[0].header.parent, f.side()[0].header.hash());
    EXPECT_EQ(f.invalid_branch()[0].header.hash(), f.invalid_block);
    for (const HeartbeatBlock& b : f.blocks) {
        EXPECT_TRUE(check_proof_of_work(b.header)) << "height " << b.header.height;
        EXPECT_EQ(b.header.target, POW_LIMIT);
    }
}

TEST(FixtureChain, CarriesTicketsAndSignedLedgerBlocks) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    const auto& f = chain_fixture();
    std::size_t tickets = 0, signed_sidecars = 0, transfers = 0;
    for (const HeartbeatBlock& b : f.main()) {
        tickets += b.tickets.size();
        // The optional is tested before its signature is read; an unsigned sidecar adds to neither
        // count.
        if (b.sidecar && !b.sidecar->header.signature.empty()) {
            ++signed_sidecars;
            transfers += b.sidecar->transactions.size();
        }
    }
    ASSERT_FALSE(f.main()[0].tickets.empty());  // the bootstrap ticket
    EXPECT_EQ(f.main()[0].tickets[0].mining_public_key, f.miner_public_key);
    EXPECT_GE(tickets, 2u);
    EXPECT_GE(signed_sidecars, 1u);
    EXPECT_GE(transfers, 1u);
}

TEST(FixtureChain, LongFixtureExtendsTheCommittedOne) {
    OZRA_SELECT_NETWORK(Network::Testnet);
    const auto& f = chain_fixture();
    const auto& lf = ozra::testing::long_chain_fixture();
    // Being strictly longer also keeps lf.blocks[i] in range below.
    ASSERT_GT(lf.blocks.size(), f.blocks.size());
    for (std::size_t i = 0; i < f.blocks.size(); ++i) EXPECT_EQ(lf.blocks[i], f.blocks[i]) << "block " << i;
    EXPECT_EQ(lf.main_tip, f.main_tip);
    EXPECT_EQ(lf.side_tip, f.side_tip);
    EXPECT_EQ(lf.invalid_block, f.invalid_block);

    const auto heavy = lf.branch("heavier_shorter");
    ASSERT_EQ(heavy.size(), 11u);
    // Index 18 is height 19, so the 11 blocks run from height 20 to 30.
    Hash32 parent = f.main()[18].header.hash();
    for (std::size_t i = 0; i < heavy.size(); ++i) {
        EXPECT_EQ(heavy[i].header.height, 20 + i);
        EXPECT_EQ(heavy[i].header.parent, parent);
        EXPECT_TRUE(check_proof_of_work(heavy[i].header)) << "block " << i;
        parent = heavy[i].header.hash();
    }
    // The first block came 299 s before its parent, the next ones 1 s or 0 s
    // apart: far faster than the 60 s the rule aims for.
    EXPECT_EQ(heavy[0].header.timestamp + 299, f.main()[18].header.timestamp);
    for (std::size_t i = 1; i < heavy.size(); ++i) EXPECT_LE(heavy[i].header.timestamp, heavy[i - 1].header.timestamp + 1);
    // These blocks carry valid work, so a chain that refuses one must do so for something other
    // than its hash.
    for (const char* name : {"wrong_target", "wrong_protocol", "wrong_network", "wrong_height"}) {
        ASSERT_EQ(lf.branch(name).size(), 1u) << name;
        EXPECT_TRUE(check_proof_of_work(lf.branch(name)[0].header)) << name;
    }
    EXPECT_EQ(lf.branch("wrong_target")[0].header.parent, heavy[1].header.hash());
    // An unknown name throws instead of giving an empty branch, so a misspelt name cannot go
    // unnoticed.
    EXPECT_THROW(lf.branch("no such branch"), std::runtime_error);
}

}  // namespace
}  // namespace ozra::consensus
