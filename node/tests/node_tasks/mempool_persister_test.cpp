#include "app/node_tasks/mempool_persister.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include "adapters/consensus_local_state/mempool_file.hpp"
#include "consensus/hashing.hpp"
#include "node_tasks/stderr_lines.hpp"
#include "node_tasks/task_fixture.hpp"

namespace ozra::app::node_tasks {
namespace {

namespace asio = boost::asio;
namespace cn = consensus_node::test;
using runtime::Runtime;
using runtime::TaskEnd;
using runtime::TaskHandle;
using runtime::watch_channel;
using test::await_condition;
using test::with_node;

constexpr std::chrono::milliseconds kFastChecks{20};

std::size_t saved_transactions(const std::filesystem::path& path) {
    auto snapshot = adapters::consensus_local_state::load_mempool(path);
    EXPECT_TRUE(snapshot) << snapshot.error().chain();
    return snapshot ? snapshot->transactions.size() : 0;
}

// Holds the node mutex until the persister's next check queues behind it,
// then lets it go: each call marks one check (or save) of the task.
void observe_one_lock(Runtime& rt, const SharedNode& node) {
    runtime::test::run_within(rt, [](SharedNode n) -> asio::awaitable<void> {
        auto guard = co_await n->lock();
        runtime::test::await_condition([&] { return n->waiting() == 1; }, "the persister's next check");
    }(node));
}

class MempoolPersister : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = test::open_shared_node(dir_, cn::main_up_to(30));
        funds_ = with_node(rt_, node_, [](consensus_node::Node& n) {
            return cn::outputs_of(n.tip_state(), cn::address_of(cn::keys().miner));
        });
        ASSERT_GE(funds_.size(), 2u);
    }
    Outcome<std::uint64_t> submit_transfer(std::size_t funding) {
        auto tx = cn::transfer(cn::keys().miner, funds_[funding].first, funds_[funding].second.value,
                               cn::address_of(cn::keys().recipient), 500'000, 1'000);
        return with_node(rt_, node_, [tx](consensus_node::Node& n) { return n.submit_transaction(tx); });
    }

    Runtime rt_{2};
    ozra::test::TempDir dir_;
    SharedNode node_;
    std::vector<std::pair<consensus::OutPoint, consensus::Output>> funds_;
};

TEST_F(MempoolPersister, SavesFirstThenOnlyOnRevisionChangesAndOnceMoreAtStop) {
    const auto path = dir_ / "mempool.json";
    auto [stop_tx, stop_rx] = watch_channel<bool>(false);
    TaskHandle task = rt_.spawn(persist_mempool(node_, path, stop_rx, kFastChecks));

    // The first check saves even empty pools.
    await_condition([&] { return std::filesystem::exists(path); }, "the first save");
    EXPECT_EQ(saved_transactions(path), 0u);

    // Unchanged revision: three more checks leave a marker file alone (the
    // third lock also waits out any write a wrong save would have started).
    ozra::test::write_file(path, "marker");
    for (int i = 0; i < 3; ++i) observe_one_lock(rt_, node_);
    EXPECT_EQ(ozra::test::read_file(path), "marker");

    // An admission moves the revision: the next check saves it.
    ASSERT_TRUE(submit_transfer(0));
    await_condition([&] { return ozra::test::read_file(path) != "marker"; }, "the save after the admission");
    EXPECT_EQ(saved_transactions(path), 1u);

    // The stop saves once more though nothing changed.
    ozra::test::write_file(path, "marker");
    stop_tx.send(true);
    EXPECT_EQ(runtime::test::join_within(rt_, task), TaskEnd::completed);
    EXPECT_EQ(saved_transactions(path), 1u);
}

TEST_F(MempoolPersister, FinalSaveHoldsTheLatestPoolsWhenTheSenderIsDropped) {
    const auto path = dir_ / "mempool.json";
    auto [stop_tx, stop_rx] = watch_channel<bool>(false);
    // Checks far apart: only the stop can save the second admission.
    TaskHandle task = rt_.spawn(persist_mempool(node_, path, stop_rx, std::chrono::hours(1)));
    ASSERT_TRUE(submit_transfer(0));
    ASSERT_TRUE(submit_transfer(1));
    { auto dropped = std::move(stop_tx); }
    EXPECT_EQ(runtime::test::join_within(rt_, task), TaskEnd::completed);
    EXPECT_EQ(saved_transactions(path), 2u);
}

TEST_F(MempoolPersister, FailedSavesArePrintedAndRetriedUntilTheDiskRecovers) {
    const auto dir = dir_ / "not-yet";
    const auto path = dir / "mempool.json";
    test::StderrLines err;
    auto [stop_tx, stop_rx] = watch_channel<bool>(false);
    TaskHandle task = rt_.spawn(persist_mempool(node_, path, stop_rx, kFastChecks));
    ASSERT_TRUE(err.wait_for("saving mempool failed: "));
    std::filesystem::create_directory(dir);
    await_condition([&] { return std::filesystem::exists(path); }, "the save after the disk recovered");
    EXPECT_FALSE(task.finished());

    // A failing shutdown save is printed too, and the task still ends.
    std::filesystem::remove_all(dir);
    stop_tx.send(true);
    EXPECT_EQ(runtime::test::join_within(rt_, task), TaskEnd::completed);
    ASSERT_TRUE(err.wait_for("saving mempool on shutdown failed: "));
    err.stop();
    // One line per failure, each with the cause chained after the prefix.
    const std::string text = err.text();
    for (std::size_t at = 0; (at = text.find("saving mempool", at)) != std::string::npos; ++at) {
        const auto end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        EXPECT_TRUE(line.rfind("saving mempool failed: ", 0) == 0 ||
                    line.rfind("saving mempool on shutdown failed: ", 0) == 0)
            << line;
        EXPECT_NE(line.find(dir.string()), std::string::npos) << line;
    }
}

TEST_F(MempoolPersister, AbortStopsItWhileItWaitsForTheNextCheck) {
    auto [stop_tx, stop_rx] = watch_channel<bool>(false);
    TaskHandle task = rt_.spawn(persist_mempool(node_, dir_ / "mempool.json", stop_rx));
    task.abort();
    EXPECT_EQ(runtime::test::join_within(rt_, task), TaskEnd::aborted);
}

}  // namespace
}  // namespace ozra::app::node_tasks
