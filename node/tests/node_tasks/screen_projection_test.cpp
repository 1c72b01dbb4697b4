#include "app/node_tasks/screen_projection.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "node_tasks/stderr_lines.hpp"
#include "node_tasks/task_fixture.hpp"

namespace ozra::app::node_tasks {
namespace {

namespace cn = consensus_node::test;
using adapters::consensus_ui_store::ConsensusUiStore;
using runtime::Runtime;
using runtime::TaskEnd;
using runtime::TaskHandle;
using test::await_condition;
using test::with_node;

// The stored Heartbeat hashes, oldest first (empty when the store cannot be read).
std::vector<std::string> stored_hashes(const ConsensusUiStore& store) {
    auto rows = store.heartbeats_before(std::nullopt, 1'000);
    std::vector<std::string> out;
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->block_hash);
    return out;
}

// The hashes of the given blocks after the genesis hash, as the store should hold them.
std::vector<std::string> expected_hashes(std::vector<const consensus::HeartbeatBlock*> blocks) {
    std::vector<std::string> out{hex(cn::fixture().genesis)};
    for (const auto* block : blocks) out.push_back(hex(block->header.hash()));
    return out;
}

class ScreenProjection : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = test::open_shared_node(dir_, {});
        // As start-up does: the store is opened under the node mutex and
        // already holds the chain of that moment.
        auto opened = with_node(rt_, node_, [this](consensus_node::Node& n) {
            last_projected_ = n.tip_state().block_hash;
            return adapters::consensus_ui_store::open_ui_store(dir_ / "ui.sqlite3", n.chain());
        });
        ASSERT_TRUE(opened) << opened.error().chain();
        store_.emplace(*opened);
    }
    void submit(std::span<const consensus::HeartbeatBlock> blocks) {
        auto result = with_node(rt_, node_, [blocks](consensus_node::Node& n) -> Status {
            for (const auto& block : blocks) OZRA_TRY(n.submit_block(block, cn::NO_CLOCK));
            return {};
        });
        ASSERT_TRUE(result) << result.error().chain();
    }
    void await_store(const std::vector<std::string>& expected, const char* what) {
        await_condition([&] { return stored_hashes(*store_) == expected; }, what);
    }

    Runtime rt_{2};
    ozra::test::TempDir dir_;
    SharedNode node_;
    std::optional<ConsensusUiStore> store_;
    Hash32 last_projected_{};
};

TEST_F(ScreenProjection, FollowsNewTipsAndAReorganisationAndStopsWhenAborted) {
    const auto& f = cn::fixture();
    TaskHandle task = rt_.spawn(run_screen_projection(node_, *store_, last_projected_));

    std::vector<const consensus::HeartbeatBlock*> main;
    for (const auto& block : f.main()) main.push_back(&block);
    // Several blocks at once land in one pass.
    submit(f.main().first(10));
    await_store(expected_hashes({main.begin(), main.begin() + 10}), "the first ten blocks in the store");
    submit(f.main().subspan(10));
    await_store(expected_hashes(main), "the main chain in the store");

    // The side branch outweighs the main chain: the rows above the fork
    // point are replaced by the branch.
    submit(f.side());
    std::vector<const consensus::HeartbeatBlock*> reorganised(main.begin(), main.begin() + static_cast<std::ptrdiff_t>(f.fork_height));
    for (const auto& block : f.side()) reorganised.push_back(&block);
    await_store(expected_hashes(reorganised), "the side branch in the store");

    task.abort();
    EXPECT_EQ(runtime::test::join_within(rt_, task), TaskEnd::aborted);
}

TEST_F(ScreenProjection, AFailedPassIsPrintedAndTheNextPassCatchesUp) {
    const auto& f = cn::fixture();
    const auto ui = dir_ / "ui.sqlite3";
    const auto aside = dir_ / "ui.sqlite3.aside";
    test::StderrLines err;
    TaskHandle task = rt_.spawn(run_screen_projection(node_, *store_, last_projected_));

    // A directory where the database should be: every pass fails.
    std::filesystem::rename(ui, aside);
    std::filesystem::create_directory(ui);
    submit(f.main().first(3));
    ASSERT_TRUE(err.wait_for("screen-data projection failed: "));
    EXPECT_FALSE(task.finished());

    std::filesystem::remove(ui);
    std::filesystem::rename(aside, ui);
    std::vector<const consensus::HeartbeatBlock*> three;
    for (const auto& block : f.main().first(3)) three.push_back(&block);
    await_store(expected_hashes(three), "the rows after the store came back");

    task.abort();
    EXPECT_EQ(runtime::test::join_within(rt_, task), TaskEnd::aborted);
    err.stop();
    const std::string text = err.text();
    const auto first = text.find("screen-data projection failed: ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find(ui.string(), first), std::string::npos) << text;
}

// Blocks the chain let go are read back from the chain store; when that read
// fails the pass fails as any store error does, the node carries on, and the
// next pass after the store is back writes every row.
TEST_F(ScreenProjection, AFailedReadBackFailsThePassAndTheNextPassCatchesUp) {
    const auto& active = test::long_chain();
    const std::size_t first = 10;
    submit(std::span(active).first(first));
    const Hash32 projected = with_node(rt_, node_, [](consensus_node::Node& n) { return n.tip_state().block_hash; });
    auto ui = with_node(rt_, node_, [this](consensus_node::Node& n) {
        return adapters::consensus_ui_store::open_ui_store(dir_ / "ui-long.sqlite3", n.chain());
    });
    ASSERT_TRUE(ui) << ui.error().chain();
    submit(std::span(active).subspan(first));
    // The first block above the rows is one the chain let go.
    const bool let_go = with_node(rt_, node_, [&](consensus_node::Node& n) {
        return n.chain().indexed(active[first].header.hash())->body == nullptr;
    });
    ASSERT_TRUE(let_go);

    const auto chain_file = dir_ / "chain.sqlite3";
    const auto aside = dir_ / "chain.sqlite3.aside";
    std::filesystem::rename(chain_file, aside);
    std::filesystem::create_directory(chain_file);
    test::StderrLines err;
    TaskHandle task = rt_.spawn(run_screen_projection(node_, *ui, projected));
    const std::string failed =
        "screen-data projection failed: reading back Heartbeat " + std::to_string(first + 1) + " from the chain store";
    ASSERT_TRUE(err.wait_for(failed)) << err.text();
    EXPECT_FALSE(task.finished());
    EXPECT_EQ(with_node(rt_, node_, [](consensus_node::Node& n) { return n.tip_state().height; }), active.size());

    std::filesystem::remove(chain_file);
    std::filesystem::rename(aside, chain_file);
    std::vector<std::string> expected{hex(cn::fixture().genesis)};
    for (const auto& block : active) expected.push_back(hex(block.header.hash()));
    await_condition([&] { return stored_hashes(*ui) == expected; }, "every row after the chain store came back");

    task.abort();
    EXPECT_EQ(runtime::test::join_within(rt_, task), TaskEnd::aborted);
    err.stop();
}

}  // namespace
}  // namespace ozra::app::node_tasks
