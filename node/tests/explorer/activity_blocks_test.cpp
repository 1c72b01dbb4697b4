/*
 * Compares pages of wallet activity from two holders of one long chain: a plain Chain that is
 * submitted every block, and a shared node opened on the same blocks. For each page start the
 * missing bodies are read back first, then the node's page is worked out from its chain together
 * with those bodies. The expected page comes from the plain chain. Both sides pick the start by
 * height from a list of hashes, so they walk the same blocks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/explorer/activity_blocks.hpp"
#include "app/explorer/wallet_activity.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "node_tasks/task_fixture.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::app::explorer {
namespace {

using consensus::HeartbeatBlock;
using ozra::testing::NO_CLOCK;

// A node that let go of the blocks below its window answers a page of
// confirmed activity as a chain holding every block does, the fixture
// wallet's fan-out and locks among them; every block let go on the page's
// walk was read back before the walk, none under the node mutex.
TEST(ActivityBlocks, PagesOverBlocksLetGoAnswerAsAChainHoldingEveryBlock) {
    const auto& f = ozra::testing::long_chain_fixture();
    std::vector<HeartbeatBlock> active;
    for (const HeartbeatBlock* block : ozra::testing::branch_chain(f, "stratum_era")) active.push_back(*block);
    consensus::Chain holding = consensus::Chain::from_genesis().value();
    for (const HeartbeatBlock& block : active) ASSERT_TRUE(holding.submit(block, NO_CLOCK));

    ozra::test::TempDir dir;
    runtime::Runtime rt(1);
    const node_tasks::SharedNode node = node_tasks::test::open_shared_node(dir, active);
    const AddressSet addresses{consensus::key_address(f.miner_public_key), consensus::key_address(f.recipient_public_key)};
    // Genesis is not in the list, so active.size() is the tip's height and floor lies LIVE_WINDOW
    // below it. The subtraction is unsigned: the branch must be at least that long.
    const std::uint64_t floor = active.size() - consensus::LIVE_WINDOW;

    for (const std::optional<std::uint64_t> before : {std::optional<std::uint64_t>{}, std::optional{floor + 10}, std::optional{floor}}) {
        const ReadBackBlocks read = node_tasks::test::rt_test::run_within(
            rt, read_back_page_blocks(node, before, ACTIVITY_PAGE_BLOCKS));
        const auto [page, let_go] = node_tasks::test::with_node(rt, node, [&](consensus_node::Node& n) {
            const std::optional<Hash32> start = page_start(n.chain().tip_hash(), *n.canonical_hashes(), before);
            // Counts the blocks on the walk whose body is gone, following parent links until the
            // page is full or genesis, which has no parent, ends it.
            std::size_t on_walk = 0;
            std::optional<Hash32> cursor = start;
            for (std::size_t i = 0; cursor && i < ACTIVITY_PAGE_BLOCKS; ++i) {
                const consensus::IndexedBlock* entry = n.chain().indexed(*cursor);
                on_walk += entry->body == nullptr;
                cursor = entry->parent;
            }
            // Both sides pass the same empty arguments, so the source of the blocks is the only
            // difference between the two pages.
            return std::pair(confirmed_wallet_activity(PageBlocks(n.chain(), read), {}, {}, addresses, start,
                                                       ACTIVITY_PAGE_BLOCKS),
                             on_walk);
        });
        const std::optional<Hash32> start = page_start(holding.tip_hash(), [&] {
            std::vector<Hash32> hashes{f.genesis};
            for (const HeartbeatBlock& block : active) hashes.push_back(block.header.hash());
            return hashes;
        }(), before);
        const ConfirmedActivity expected =
            confirmed_wallet_activity(holding, {}, {}, addresses, start, ACTIVITY_PAGE_BLOCKS);
        const std::string name = before ? "before " + std::to_string(*before) : "from the tip";
        // Equality catches a body left unread as well as one read back without need.
        EXPECT_EQ(read.size(), let_go) << name;
        EXPECT_TRUE(page == expected) << name;
        EXPECT_FALSE(expected.items.empty()) << name;
        if (before && *before <= floor) {
            EXPECT_GT(let_go, 0u) << name;
        }
    }
}

}  // namespace
}  // namespace ozra::app::explorer
