// The Heartbeat miner as a task on the runtime over a real node: how a pass
// supervises its search (with a stand-in search that reports its start and
// end, so nothing is mined), what it does with the result, and an abort in
// the middle of a real search.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "adapters/consensus_network/consensus_relay.hpp"
#include "app/mining_policy/heartbeat_timestamp.hpp"
#include "app/network_service/news_relay.hpp"
#include "app/runtime/watch.hpp"
#include "app/runtime/broadcast.hpp"
#include "app/runtime/runtime.hpp"
#include "consensus/nonce_search.hpp"
#include "miner_fixture.hpp"
#include "node_tasks/stderr_lines.hpp"

namespace ozra::app::miners::test {
namespace {

using consensus::HeartbeatBlock;
using mining_policy::heartbeat_timestamp;
using node_tasks::SharedNode;
using runtime::Runtime;
using runtime::TaskHandle;
using SearchResult = Outcome<std::optional<HeartbeatBlock>>;
namespace rt_test = runtime::test;

constexpr std::chrono::milliseconds FAST_CHECKS{10};

// A search that counts its starts and ends; the first call gives `first`
// (when set), every call waits for the stop flag otherwise.
class StandIn {
public:
    explicit StandIn(std::optional<SearchResult> first = std::nullopt) : state_(std::make_shared<State>()) {
        state_->first = std::move(first);
    }

    HeartbeatSearch search() const {
        return [state = state_](consensus_node::PreparedHeartbeat, std::uint64_t, const Hash32&, std::uint64_t,
                                const std::atomic<bool>& stop, std::atomic<std::uint64_t>&) -> SearchResult {
            std::optional<SearchResult> answer;
            {
                std::lock_guard lock(state->mutex);
                if (state->started++ == 0) answer = std::move(state->first);
                state->changed.notify_all();
            }
            if (!answer) {
                const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!stop.load() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
                answer = std::optional<HeartbeatBlock>{};
            }
            std::lock_guard lock(state->mutex);
            ++state->returned;
            state->changed.notify_all();
            return std::move(*answer);
        };
    }

    void wait_started(int n) const { wait([&] { return state_->started >= n; }, "the search's start"); }
    void wait_returned(int n) const { wait([&] { return state_->returned >= n; }, "the search's end"); }
    int started() const {
        std::lock_guard lock(state_->mutex);
        return state_->started;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<SearchResult> first;
        int started = 0;
        int returned = 0;
    };
    template <class F>
    void wait(F ready, const char* what) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, std::chrono::seconds(30), ready)) ADD_FAILURE() << "no " << what;
    }
    std::shared_ptr<State> state_;
};

class HeartbeatMinerTask : public ::testing::Test {
protected:
    static SharedMiningSwitches switched_on() {
        auto switches = std::make_shared<MiningSwitches>();
        switches->heartbeat_enabled = true;
        return switches;
    }
    void open(std::uint64_t height) { node_ = node_tasks::test::open_shared_node(dir_, cn::main_up_to(height)); }

    HeartbeatMiner miner(HeartbeatSearch search, bool with_wallet = true) {
        HeartbeatMiner m;
        m.node = node_;
        auto wallet = with_wallet ? fixture_miner_wallet() : nullptr;
        m.wallet = [wallet] { return wallet; };
        m.switches = switches_;
        published_.follow(rt_, node_);
        m.search = std::move(search);
        m.timings.check_interval = FAST_CHECKS;
        m.timings.idle_pause = FAST_CHECKS;
        m.timings.failure_pause = FAST_CHECKS;
        return m;
    }
    void start(HeartbeatMiner m) { task_ = rt_.spawn(run_heartbeat_miner(std::move(m))); }
    void TearDown() override {
        task_.abort();
        rt_test::join_within(rt_, task_);
    }
    Hash32 tip() {
        return node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& n) { return n.tip_state().block_hash; });
    }

    Runtime rt_{2};
    ozra::test::TempDir dir_;
    SharedNode node_;
    SharedMiningSwitches switches_ = switched_on();
    std::shared_ptr<std::atomic<bool>> enabled_{switches_, &switches_->heartbeat_enabled};
    std::shared_ptr<std::atomic<std::uint64_t>> hashes_{switches_, &switches_->heartbeat_hashes};
    Published published_;
    TaskHandle task_;
};

TEST_F(HeartbeatMinerTask, SwitchingOffStopsTheSearchAndSubmitsNothing) {
    open(1);
    StandIn search;
    start(miner(search.search()));
    search.wait_started(1);
    enabled_->store(false);
    search.wait_returned(1);
    EXPECT_TRUE(published_.blocks().empty());
    EXPECT_EQ(tip(), cn::fixture().main()[0].header.hash());
}

TEST_F(HeartbeatMinerTask, ATipMoveStopsTheSearchAndTheNextPassStartsAtOnce) {
    open(1);
    StandIn search;
    start(miner(search.search()));
    search.wait_started(1);
    // A block from a peer, which the relay leaves to the P2P dispatch.
    const auto moved = node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& n) {
        n.attribute_news_to_peer();
        return n.submit_block(cn::fixture().main()[1], cn::NO_CLOCK);
    });
    ASSERT_TRUE(moved && *moved);
    search.wait_returned(1);
    search.wait_started(2);
    EXPECT_TRUE(published_.blocks().empty());
}

TEST_F(HeartbeatMinerTask, TheDeadlineStopsTheSearchSilentlyAndTheNextPassStarts) {
    open(1);
    node_tasks::test::StderrLines lines;
    StandIn search;
    HeartbeatMiner m = miner(search.search());
    m.timings.search_deadline = std::chrono::milliseconds(30);
    start(std::move(m));
    search.wait_returned(2);
    search.wait_started(3);
    lines.stop();
    EXPECT_EQ(lines.text(), "");
    EXPECT_TRUE(published_.blocks().empty());
}

TEST_F(HeartbeatMinerTask, AFoundBlockThatMovesTheTipIsSubmittedAndRelayed) {
    open(1);
    const HeartbeatBlock& found = cn::fixture().main()[1];
    StandIn search{SearchResult(std::optional<HeartbeatBlock>(found))};
    start(miner(search.search()));
    search.wait_started(2);
    EXPECT_EQ(tip(), found.header.hash());
    const auto relayed = published_.blocks();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0], found);
}

TEST_F(HeartbeatMinerTask, AFoundBlockGoesOutOnceThroughTheConsensusRelay) {
    using adapters::consensus_network::SharedEnvelope;
    using Sender = network_service::RelaySender;
    open(1);
    const HeartbeatBlock& found = cn::fixture().main()[1];
    StandIn search{SearchResult(std::optional<HeartbeatBlock>(found))};
    // Only the node's news relay holds a sender: once it has stopped the
    // subscriber reads everything that was published, then the end of the
    // channel.
    std::optional<network_service::RelayReceiver> subscriber;
    runtime::WatchSender<bool> relay_stop(false);
    TaskHandle relay;
    {
        Sender sender(adapters::consensus_network::relay_channel_capacity);
        subscriber.emplace(sender.subscribe());
        auto news = node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& n) { return n.subscribe_news(); });
        relay = rt_.spawn(network_service::relay_news(std::move(news), sender, relay_stop.subscribe()));
        start(miner(search.search()));
    }
    search.wait_started(2);
    task_.abort();
    rt_test::join_within(rt_, task_);
    relay_stop.send(true);
    rt_test::join_within(rt_, relay);

    std::vector<SharedEnvelope> published;
    ASSERT_NO_FATAL_FAILURE(read_until_closed(rt_, *subscriber, published));
    ASSERT_EQ(published.size(), 1u);
    const auto* compact = published[0]->get_if<adapters::consensus_p2p::CompactBlock>();
    ASSERT_NE(compact, nullptr);
    EXPECT_EQ(compact->header, found.header);
    EXPECT_EQ(compact->tickets, found.tickets);
}

TEST_F(HeartbeatMinerTask, ABlockThatLosesTheRaceGivesNoLineAndNoRelay) {
    open(cn::fixture().fork_height + 1);
    const Hash32 before = tip();
    node_tasks::test::StderrLines lines;
    // The side branch's block of the same height: known, but not the tip.
    StandIn search(SearchResult(std::optional<HeartbeatBlock>(cn::fixture().side()[0])));
    start(miner(search.search()));
    search.wait_started(2);
    lines.stop();
    EXPECT_EQ(lines.text(), "");
    EXPECT_TRUE(published_.blocks().empty());
    EXPECT_EQ(tip(), before);
}

TEST_F(HeartbeatMinerTask, ASearchErrorIsPrintedAndTheMinerGoesOn) {
    open(1);
    node_tasks::test::StderrLines lines;
    StandIn search(SearchResult(fail("consensus arithmetic overflow or underflow")));
    start(miner(search.search()));
    EXPECT_TRUE(lines.wait_for("Heartbeat proof-of-work search failed: consensus arithmetic overflow or underflow\n"));
    search.wait_started(2);
}

TEST_F(HeartbeatMinerTask, WithoutAWalletTheSwitchIsClearedAndNothingIsSearched) {
    open(1);
    StandIn search;
    start(miner(search.search(), false));
    node_tasks::test::await_condition([&] { return !enabled_->load(); }, "the cleared switch");
    EXPECT_EQ(search.started(), 0);
}

TEST_F(HeartbeatMinerTask, AnAbortDuringARealSearchEndsTheWorkersAndTheCounter) {
    open(1);
    auto returned = std::make_shared<rt_test::Event>();
    HeartbeatSearch real = [inner = counted_nonce_search(), returned](
                               consensus_node::PreparedHeartbeat work, std::uint64_t timestamp, const Hash32& key,
                               std::uint64_t workers, const std::atomic<bool>& stop,
                               std::atomic<std::uint64_t>& counter) {
        auto result = inner(std::move(work), timestamp, key, workers, stop, counter);
        returned->set();
        return result;
    };
    start(miner(real));
    // Progress the search reports: the counter grows past a few batches.
    node_tasks::test::await_condition([&] { return hashes_->load() >= 4096; }, "hashes counted");
    task_.abort();
    EXPECT_EQ(rt_test::join_within(rt_, task_), runtime::TaskEnd::aborted);
    // The task's frame is gone, so its stop guard has raised the flag. Left
    // alone, the one worker would search for minutes; with the flag it ends
    // within the batch it is in and hands over what it has not yet counted,
    // at most one batch more each, however slowly the machine schedules it.
    const std::uint64_t at_join = hashes_->load();
    returned->wait("the blocking job's return");
    EXPECT_LE(hashes_->load() - at_join, 2 * consensus::HASH_COUNTER_BATCH);
    // The workers are joined when the job returns: nothing adds any more.
    const std::uint64_t counted = hashes_->load();
    EXPECT_EQ(hashes_->load(), counted);
    EXPECT_TRUE(published_.blocks().empty());
}

// The one real block of this suite (about 2^26 hashes at the testnet limit):
// on a fresh chain the first pass buys the bootstrap ticket, relays it, and
// mines it into a block that it submits and relays.
TEST_F(HeartbeatMinerTask, OnAFreshChainTheFirstPassBuysTheBootstrapTicketAndMinesIt) {
    open(0);
    HeartbeatMiner m = miner(counted_nonce_search());
    m.switches->heartbeat_workers.store(3);
    start(std::move(m));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (published_.blocks().empty() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto tickets = published_.tickets();
    ASSERT_EQ(tickets.size(), 1u);
    ASSERT_EQ(tickets[0].size(), 1u);
    EXPECT_EQ(tickets[0][0], cn::fixture().main()[0].tickets[0]);
    const auto blocks = published_.blocks();
    ASSERT_EQ(blocks.size(), 1u) << "no block within the bound";
    EXPECT_EQ(blocks[0].header.height, 1u);
    ASSERT_EQ(blocks[0].tickets.size(), 1u);
    EXPECT_EQ(blocks[0].tickets[0], tickets[0][0]);
    EXPECT_EQ(tip(), blocks[0].header.hash());
    EXPECT_GT(hashes_->load(), 0u);
}

TEST(HeartbeatTimestamp, IsTheClockButAtLeastTheMedianTimePastPlusOne) {
    ozra::test::TempDir dir;
    const consensus::ConsensusState parent = open_fixture_node(dir, 12).tip_state();
    const auto median = parent.median_time_past();
    ASSERT_TRUE(median);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> clock;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"clock ahead", *median + 500, *median + 500},
        {"clock at the median", *median, *median + 1},
        {"clock behind the chain", *median - 100, *median + 1},
        {"clock before the epoch", std::nullopt, *median + 1},
    };
    for (const Case& c : cases) {
        const auto got = heartbeat_timestamp(parent, c.clock);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace ozra::app::miners::test
