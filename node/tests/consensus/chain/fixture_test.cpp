// The committed fixture chain has the shape its README promises.

#include <gtest/gtest.h>

#include "consensus/network.hpp"
#include "consensus/pow.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::consensus {
namespace {

using ozra::testing::chain_fixture;

TEST(FixtureChain, BranchesHaveTheirHeightsParentsAndProofOfWork) {
    const auto& f = chain_fixture();
    EXPECT_EQ(f.genesis, testnet_params().genesis_hash);
    ASSERT_EQ(f.main_length, 30u);
    ASSERT_EQ(f.fork_height, 25u);
    ASSERT_EQ(f.side_length, 6u);
    ASSERT_EQ(f.invalid_branch_length, 6u);

    Hash32 parent = f.genesis;
    for (std::size_t i = 0; i < f.main().size(); ++i) {
        const HeartbeatHeader& h = f.main()[i].header;
        EXPECT_EQ(h.height, i + 1);
        EXPECT_EQ(h.parent, parent);
        EXPECT_EQ(h.timestamp, testnet_params().genesis_timestamp + 60 * h.height);
        parent = h.hash();
    }
    EXPECT_EQ(parent, f.main_tip);
    parent = f.main()[f.fork_height - 1].header.hash();
    for (const HeartbeatBlock& b : f.side()) {
        EXPECT_EQ(b.header.parent, parent);
        parent = b.header.hash();
    }
    EXPECT_EQ(parent, f.side_tip);
    EXPECT_EQ(f.invalid_branch()[0].header.parent, f.side()[0].header.hash());
    EXPECT_EQ(f.invalid_branch()[0].header.hash(), f.invalid_block);
    for (const HeartbeatBlock& b : f.blocks) {
        EXPECT_TRUE(check_proof_of_work(b.header)) << "height " << b.header.height;
        EXPECT_EQ(b.header.target, POW_LIMIT);
    }
}

TEST(FixtureChain, CarriesTicketsAndSignedLedgerBlocks) {
    const auto& f = chain_fixture();
    std::size_t tickets = 0, signed_sidecars = 0, transfers = 0;
    for (const HeartbeatBlock& b : f.main()) {
        tickets += b.tickets.size();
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

}  // namespace
}  // namespace ozra::consensus
