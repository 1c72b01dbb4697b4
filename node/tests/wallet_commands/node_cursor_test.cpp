// The change cursor over a real node on the fixture chain: a pending transfer
// pays three of the wallet's change addresses, which the node then reports
// as used.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "app/consensus_node/node_state.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "consensus/hashing.hpp"
#include "consensus/signing.hpp"
#include "support/chain_fixture.hpp"
#include "support/test_keys.hpp"

namespace ozra::app::wallet_commands {
namespace {

using consensus::OutPoint;
using consensus::Output;

consensus::Chain fixture_main_chain() {
    // Loading the fixture selects its network before the genesis is built.
    const auto& fixture = testing::chain_fixture();
    auto chain = consensus::Chain::from_genesis();
    EXPECT_TRUE(chain);
    for (const auto& block : fixture.main())
        EXPECT_TRUE(chain->submit(block, std::numeric_limits<std::uint64_t>::max()));
    return std::move(chain).value();
}

// The fixture's main-chain miner, whose payouts the transfer spends.
test_support::TestKey fixture_miner_key() {
    return test_support::TestKey(consensus::tagged_hash("OZRA-FIXTURE-KEY", as_bytes("miner")));
}

TEST(ChangeCursorOverNode, PendingTransferMakesChangeAddressesTaken) {
    consensus_node::NodeState node(fixture_main_chain());
    const test_support::TestKey miner = fixture_miner_key();
    const Hash32 miner_address = consensus::key_address(miner.public_key());
    ASSERT_EQ(miner.public_key(), testing::chain_fixture().miner_public_key);

    std::optional<std::pair<OutPoint, Output>> largest;
    for (const auto& [outpoint, output] : node.tip_state().utxos)
        if (output.owner == miner_address && (!largest || output.value > largest->second.value))
            largest.emplace(outpoint, output);
    ASSERT_TRUE(largest);

    const Wallet wallet{SigningKey(Seed(std::array<std::uint8_t, 32>{8, 8, 8}.data()))};
    const std::uint64_t fee = 100'000, paid = 1'000;
    ASSERT_GT(largest->second.value, fee + 3 * paid);
    consensus::Transaction tx;
    tx.version = 3;
    tx.inputs.push_back(consensus::Input{largest->first, consensus::Condition{consensus::KeyRef{0, miner.public_key()}},
                                         consensus::Witness{consensus::Witness::Key{}}});
    for (std::uint32_t index : {0u, 1u, 2u})
        tx.outputs.push_back(Output{key_address(wallet.child_key(CHANGE_BRANCH, index)), paid});
    tx.outputs.push_back(Output{miner_address, largest->second.value - fee - 3 * paid});
    const std::uint64_t values[] = {largest->second.value};
    const auto digests = tx.signing_digests(values);
    ASSERT_TRUE(digests);
    std::get<consensus::Witness::Key>(tx.inputs[0].witness.value).signature = miner.sign(digests->digest(0).value());
    const auto admitted = node.submit_transaction(tx);
    ASSERT_TRUE(admitted) << admitted.error().to_string();

    // Cursor 10: indexes 9 down to 3 are free, 2 is paid by the pending transfer.
    wallet.set_change_cursor(10);
    wallet.sync_change_cursor(node);
    EXPECT_EQ(wallet.change_cursor(), 3u);
    // The tip state holds none of those outputs yet: the next key is 3.
    EXPECT_EQ(wallet.fresh_change_key(node.tip_state()), wallet.child_key(CHANGE_BRANCH, 3));
    EXPECT_EQ(wallet.change_cursor(), 4u);

    // From 0 the cursor moves over the three taken indexes.
    wallet.set_change_cursor(0);
    wallet.sync_change_cursor(node);
    EXPECT_EQ(wallet.change_cursor(), 3u);

    // A wallet the node has never seen goes back to 0.
    const Wallet stranger{SigningKey(Seed(std::array<std::uint8_t, 32>{9}.data()))};
    stranger.set_change_cursor(25);
    stranger.sync_change_cursor(node);
    EXPECT_EQ(stranger.change_cursor(), 0u);
}

}  // namespace
}  // namespace ozra::app::wallet_commands
