#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/node_tasks/block_reads.hpp"
#include "consensus/hashing.hpp"
#include "node_tasks/task_fixture.hpp"

namespace ozra::app::node_tasks::test {
namespace {

using consensus::HeartbeatBlock;

// Serves the long fixture's active chain by height; refuses the heights in
// `lost` (rows written over since the places were taken), and can hold each
// read until the test lets it go.
struct FixtureRows final : consensus::StoredBlocks {
    std::set<std::uint64_t> lost;
    bool gated = false;
    runtime::test::Event entered;
    runtime::test::Event released;

    std::optional<HeartbeatBlock> stored_block(std::uint64_t height, const Hash32& hash) override {
        if (gated) {
            entered.set();
            released.wait("the test to let the read go");
        }
        if (lost.contains(height) || height == 0 || height > long_chain().size()) return std::nullopt;
        const HeartbeatBlock& block = long_chain()[height - 1];
        if (block.header.hash() != hash) return std::nullopt;
        return block;
    }
};

consensus::BlockPlace let_go(std::uint64_t height) {
    return consensus::BlockPlace{long_chain()[height - 1].header.hash(), height, nullptr};
}

// A node that lived through the long fixture's active chain let go of its
// oldest blocks; the blocks read for an answer are the fixture's blocks, as
// a node holding every block gives them, whether held or read back.
TEST(BlockReads, BlocksLetGoAreReadBackAsTheFixtureHasThem) {
    ozra::test::TempDir dir;
    runtime::Runtime rt(1);
    const std::vector<HeartbeatBlock>& active = long_chain();
    SharedNode node = open_shared_node(dir, active);
    // The blocks below the window whose states the chain does not keep.
    std::size_t expected_let_go = 0;
    const std::uint64_t floor = active.size() - consensus::LIVE_WINDOW;
    const PlacedBlocks placed = with_node(rt, node, [&](consensus_node::Node& n) {
        std::vector<Hash32> hashes;
        for (const HeartbeatBlock& block : active) hashes.push_back(block.header.hash());
        for (std::uint64_t h = 1; h < floor; ++h) expected_let_go += !n.chain().retained_states().contains(hashes[h - 1]);
        return place_blocks(n.chain(), hashes);
    });
    ASSERT_EQ(placed.places.size(), active.size());
    std::size_t let_go_count = 0;
    for (const consensus::BlockPlace& place : placed.places) {
        if (place.body != nullptr) continue;
        ++let_go_count;
        EXPECT_LT(place.height, floor);
    }
    EXPECT_EQ(let_go_count, expected_let_go);
    EXPECT_GT(let_go_count, 50u);

    const std::vector<consensus::BlockRef> read = rt_test::run_within(rt, read_blocks(placed));
    ASSERT_EQ(read.size(), active.size());
    for (std::size_t i = 0; i < active.size(); ++i) EXPECT_TRUE(*read[i] == active[i]) << "height " << i + 1;
}

// The list ends before the first block it cannot give: one the chain does
// not index ends the places, one the store no longer holds ends the reads.
TEST(BlockReads, TheListEndsBeforeTheFirstBlockMissing) {
    runtime::Runtime rt(1);
    auto rows = std::make_shared<FixtureRows>();
    rows->lost = {5};
    const PlacedBlocks placed{{let_go(3), let_go(4), let_go(5), let_go(6)}, rows};
    const std::vector<consensus::BlockRef> read = rt_test::run_within(rt, read_blocks(placed));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(*read[0] == long_chain()[2]);
    EXPECT_TRUE(*read[1] == long_chain()[3]);

    ozra::test::TempDir dir;
    SharedNode node = open_shared_node(dir, consensus_node::test::main_up_to(3));
    const std::vector<Hash32> hashes = {consensus_node::test::fixture().main()[0].header.hash(),
                                        consensus_node::test::fixture().side()[0].header.hash(),
                                        consensus_node::test::fixture().main()[1].header.hash()};
    const PlacedBlocks known = with_node(rt, node, [&](consensus_node::Node& n) { return place_blocks(n.chain(), hashes); });
    ASSERT_EQ(known.places.size(), 1u);
    EXPECT_EQ(known.places[0].hash, hashes[0]);
    EXPECT_NE(known.places[0].body, nullptr);
}

// A block read back from the store keeps neither the runtime's one thread
// nor the node mutex: while the read waits, a status read under the mutex
// completes on that thread.
TEST(BlockReads, AReadBackLeavesTheRuntimeAndTheNodeFree) {
    ozra::test::TempDir dir;
    runtime::Runtime rt(1);
    SharedNode node = open_shared_node(dir, consensus_node::test::main_up_to(3));
    auto rows = std::make_shared<FixtureRows>();
    rows->gated = true;
    auto reading = std::make_shared<std::optional<std::vector<consensus::BlockRef>>>();
    runtime::test::Event done;
    const runtime::TaskHandle reader = rt.spawn(
        [](PlacedBlocks placed, std::shared_ptr<std::optional<std::vector<consensus::BlockRef>>> out,
           runtime::test::Event& finished) -> boost::asio::awaitable<void> {
            out->emplace(co_await read_blocks(std::move(placed)));
            finished.set();
        }(PlacedBlocks{{let_go(7)}, rows}, reading, done));
    rows->entered.wait("the read back to start");

    const auto status = with_node(rt, node, [](consensus_node::Node& n) { return n.status(); });
    EXPECT_EQ(status.height, 3u);
    EXPECT_FALSE(done.is_set());

    rows->released.set();
    done.wait("the read back to end");
    rt_test::join_within(rt, reader);
    ASSERT_TRUE(*reading);
    ASSERT_EQ((*reading)->size(), 1u);
    EXPECT_TRUE(*(*reading)->front() == long_chain()[6]);
}

}  // namespace
}  // namespace ozra::app::node_tasks::test
