// A stop that lands in the middle of a block import: a genesis node syncing
// from a peer has taken the first block of a range when the test takes the
// node mutex and the next block waits for it; the service stops meanwhile.
// The stop ends in bounded time, also while the mutex stays held, every task
// lets go of the node, and the store holds exactly the chain the node held: a
// prefix of the range.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/consensus_store/chain_store.hpp"
#include "network_service/service_harness.hpp"

namespace ozra::app::network_service::test {
namespace {

using NodeGuard = runtime::MutexGuard<consensus_node::Node>;

const testing::ChainFixture& chain_fixture() { return consensus_node::test::fixture(); }

// The node mutex, taken as soon as the node holds a block past genesis. The
// mutex hands over in arrival order, so an import that waits behind this
// task gets one block in between two looks.
boost::asio::awaitable<NodeGuard> hold_after_first_block(node_tasks::SharedNode node) {
    for (;;) {
        NodeGuard guard = co_await node->lock();
        if (guard->chain().tip().height >= 1) co_return guard;
        guard.unlock();
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
}

TEST(NetworkServiceStop, DuringABlockImportEndsWithTheStoreAsTheNodeHeldIt) {
    runtime::Runtime rt(4);
    const auto main = chain_fixture().main();
    ServiceNode a(rt, main);
    ServiceNode b(rt, {}, "127.0.0.2");
    a.start();
    b.start({a.address()});
    std::optional<NodeGuard> held(rt_test::run_within(rt, hold_after_first_block(b.node)));
    const std::uint64_t held_height = (*held)->chain().tip().height;
    ASSERT_LT(held_height, main.size()) << "the import ended before the test could stop it halfway";
    rt_test::await_condition([&] { return b.node->waiting() >= 1; }, "the next block waiting for the node");

    // The stop does not wait for the holder: the next block's wait for the
    // mutex ends while the test still holds it.
    b.stop();
    rt_test::await_condition([&] { return b.node.use_count() == 1; }, "every task of the stopped service ended");
    EXPECT_EQ(b.node->waiting(), 0u) << "a wait for the mutex outlived the stop";
    held.reset();

    const auto [height, tip] = with_node(rt, b.node, [](consensus_node::Node& n) {
        return std::pair(n.chain().tip().height, n.chain().tip().block_hash);
    });
    ASSERT_GE(height, held_height);
    ASSERT_LT(height, main.size()) << "blocks came in after the stop";
    EXPECT_EQ(tip, main[height - 1].header.hash());
    b.node.reset();

    auto store = adapters::consensus_store::ConsensusChainStore::open(b.dir / "chain.sqlite3");
    ASSERT_TRUE(store) << store.error().chain();
    auto loaded = store->load();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->tip_hash(), tip);
    a.stop();
}

}  // namespace
}  // namespace ozra::app::network_service::test
