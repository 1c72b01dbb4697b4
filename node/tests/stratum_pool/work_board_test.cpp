// The work board on the long fixture replayed to 313: jobs are kept only for
// addresses that sessions serve.

#include <gtest/gtest.h>

#include "app/runtime/runtime.hpp"
#include "stratum_pool/pool_rig.hpp"

namespace ozra::app::stratum_pool::test {
namespace {

node_tasks::SharedNode node_at(const ozra::test::TempDir& dir, std::uint64_t height) {
    const auto& fixture = ozra::testing::long_chain_fixture();
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    auto node = consensus_node::Node::open(std::move(*store));
    for (const auto& block : fixture.blocks)
        if (block.header.height <= height) (void)node->submit_block(block, cn::NO_CLOCK);
    return std::make_shared<node_tasks::NodeMutex>(std::move(*node));
}

// A session that authorizes with one address after another leaves at most
// the served addresses' jobs behind, not one template per line.
TEST(WorkBoard, CyclingAddressesKeepsOnlyServedJobs) {
    ozra::test::TempDir dir;
    runtime::Runtime rt{2};
    PoolHandle pool(PoolPreference{true, 3333, PoolMode::solo, 250}, std::nullopt);
    auto board = std::make_shared<WorkBoard>(pool, node_at(dir, 313),
                                             [] { return std::optional<Hash32>(cn::keys().miner.public_key()); });
    auto refresher = rt.spawn([](std::shared_ptr<WorkBoard> b) -> boost::asio::awaitable<void> {
        co_await b->refresh_forever();
    }(board));
    const auto address = [](std::uint32_t i) {
        Hash32 a{};
        a[0] = static_cast<std::uint8_t>(i >> 8);
        a[1] = static_cast<std::uint8_t>(i);
        a[31] = 1;
        return a;
    };
    ASSERT_TRUE(rt.block_on(board->subscribe(address(0))));
    ASSERT_TRUE(eventually([&] { return rt.block_on(board->job(address(0))) != nullptr; }));
    const SharedJob first = rt.block_on(board->job(address(0)));
    EXPECT_EQ(first->block.header.height, 314u);
    ASSERT_EQ(first->block.header.reward_split.size(), 1u);
    EXPECT_EQ(first->block.header.reward_split[0].basis_points, 9750);
    EXPECT_EQ(first->block.header.reward_split[0].address, address(0));
    for (std::uint32_t i = 1; i < 1000; ++i) {
        ASSERT_TRUE(rt.block_on(board->subscribe(address(i))));
        rt.block_on(board->unsubscribe(address(i - 1)));
        ASSERT_TRUE(rt.block_on(board->job(address(i))));
        ASSERT_LE(rt.block_on(board->job_count()), 16u) << i;
    }
    EXPECT_EQ(rt.block_on(board->job_count()), 1u);
    // 16 served addresses: a 17th is refused until one is given back.
    for (std::uint32_t i = 1000; i < 1015; ++i) ASSERT_TRUE(rt.block_on(board->subscribe(address(i))));
    EXPECT_FALSE(rt.block_on(board->subscribe(address(2000))));
    EXPECT_TRUE(rt.block_on(board->subscribe(address(1000))));
    rt.block_on(board->unsubscribe(address(1001)));
    EXPECT_TRUE(rt.block_on(board->subscribe(address(2000))));
    refresher.abort();
    rt.block_on(refresher.join());
}

}  // namespace
}  // namespace ozra::app::stratum_pool::test
