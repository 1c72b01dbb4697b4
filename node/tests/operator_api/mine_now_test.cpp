// Mine-now over a real node on the fixture chain: a stand-in search (which
// waits for its stop flag and reports when it saw it) shows that an
// abandoned request, a moved tip and a second request each end or refuse as
// they must; one block is mined for real, and refused because the clock at
// submission is 601 s behind its timestamp.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/operator_api/mine_now.hpp"
#include "app/runtime/runtime.hpp"
#include "miners/miner_fixture.hpp"

namespace ozra::app::operator_api {
namespace {

using consensus::HeartbeatBlock;
using SearchResult = Outcome<std::optional<HeartbeatBlock>>;
using Clock = std::chrono::steady_clock;
namespace rt_test = runtime::test;
namespace cn = consensus_node::test;

// The stand-in search ends by itself only after 60 s, so a stop within this
// bound comes from the route. The route looks every 250 ms, but a loaded
// machine can hold its threads back for seconds: the bound is far above that.
constexpr std::chrono::milliseconds WORKERS_END_WITHIN{20'000};

// Spins until its stop flag is raised, like a worker, and records when it
// started and when it saw the flag.
class StandInSearch {
public:
    miners::HeartbeatSearch search() {
        return [this](consensus_node::PreparedHeartbeat, std::uint64_t, const Hash32&, std::uint64_t,
                      const std::atomic<bool>& stop, std::atomic<std::uint64_t>& hashes) -> SearchResult {
            {
                std::lock_guard lock(mutex_);
                started_ = true;
                changed_.notify_all();
            }
            const auto bound = Clock::now() + std::chrono::seconds(60);
            while (!stop.load() && Clock::now() < bound) {
                hashes.fetch_add(1024);
                std::this_thread::yield();
            }
            std::lock_guard lock(mutex_);
            stopped_at_ = Clock::now();
            changed_.notify_all();
            return std::optional<HeartbeatBlock>{};
        };
    }
    void wait_started() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, rt_test::BOUND, [&] { return started_; })) rt_test::hung("the search's start");
    }
    Clock::time_point stopped_at() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, rt_test::BOUND, [&] { return stopped_at_.has_value(); }))
            rt_test::hung("the search's end");
        return *stopped_at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    std::optional<Clock::time_point> stopped_at_;
};

class MineNow : public ::testing::Test {
protected:
    MineNowRequest request(miners::HeartbeatSearch search) {
        MineNowRequest r;
        r.node = node_;
        r.wallet = miners::test::fixture_miner_wallet();
        r.workers = 2;
        r.search = std::move(search);
        r.abandoned = [this] { return abandoned_.load(); };
        r.client_gone = [this] { return abandoned_.load(); };
        return r;
    }
    // Starts a request on the runtime; its answer arrives in `answer`.
    runtime::TaskHandle start(MineNowRequest r, std::optional<Answer<MinedHeartbeat>>& answer) {
        return rt_.spawn([](MineNowGate& gate, MineNowRequest r,
                            std::optional<Answer<MinedHeartbeat>>& out) -> boost::asio::awaitable<void> {
            out.emplace(co_await mine_now(gate, std::move(r)));
        }(gate_, std::move(r), answer));
    }

    ozra::test::TempDir dir_;
    runtime::Runtime rt_{2};
    node_tasks::SharedNode node_ = node_tasks::test::open_shared_node(dir_, cn::main_up_to(29));
    MineNowGate gate_;
    std::atomic<bool> abandoned_{false};
};

TEST_F(MineNow, AnAbandonedRequestEndsItsWorkersAndASecondOneIsRefusedMeanwhile) {
    StandInSearch stand_in;
    std::optional<Answer<MinedHeartbeat>> answer;
    const runtime::TaskHandle task = start(request(stand_in.search()), answer);
    stand_in.wait_started();

    const auto second = rt_test::run_within(rt_, mine_now(gate_, request(stand_in.search())));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (Refusal{409, "a mine-now search is already running"}));

    const auto raised = Clock::now();
    abandoned_ = true;
    EXPECT_LE(stand_in.stopped_at() - raised, WORKERS_END_WITHIN);
    rt_test::join_within(rt_, task);
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), (Refusal{409, "mining prepared Heartbeat"}));

    // The gate is open again once the request has ended.
    abandoned_ = false;
    StandInSearch next;
    std::optional<Answer<MinedHeartbeat>> next_answer;
    const runtime::TaskHandle next_task = start(request(next.search()), next_answer);
    next.wait_started();
    abandoned_ = true;
    rt_test::join_within(rt_, next_task);
    EXPECT_EQ(next_answer->error().status, 409u);
}

TEST_F(MineNow, AnAbortedHandlerStopsTheWorkers) {
    StandInSearch stand_in;
    std::optional<Answer<MinedHeartbeat>> answer;
    const runtime::TaskHandle task = start(request(stand_in.search()), answer);
    stand_in.wait_started();
    const auto aborted = Clock::now();
    task.abort();
    EXPECT_LE(stand_in.stopped_at() - aborted, WORKERS_END_WITHIN);
    rt_test::join_within(rt_, task);
    EXPECT_FALSE(answer.has_value());
}

TEST_F(MineNow, ABlockFromElsewhereEndsTheSearch) {
    StandInSearch stand_in;
    std::optional<Answer<MinedHeartbeat>> answer;
    const runtime::TaskHandle task = start(request(stand_in.search()), answer);
    stand_in.wait_started();
    const auto moved = Clock::now();
    ASSERT_TRUE(node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& node) {
        const auto moved = node.submit_block(cn::main_up_to(30).back(), cn::NO_CLOCK);
        return moved && *moved;
    }));
    EXPECT_LE(stand_in.stopped_at() - moved, WORKERS_END_WITHIN);
    rt_test::join_within(rt_, task);
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), (Refusal{409, "a competing Heartbeat reached the node first"}));
}

TEST_F(MineNow, ClockBeforeTheEpochAndAFailedSearch) {
    MineNowRequest no_clock = request(StandInSearch().search());
    no_clock.clock = [] { return std::optional<std::uint64_t>{}; };
    EXPECT_EQ(rt_test::run_within(rt_, mine_now(gate_, std::move(no_clock))).error(),
              (Refusal{500, "system clock is invalid"}));

    MineNowRequest failing = request([](consensus_node::PreparedHeartbeat, std::uint64_t, const Hash32&, std::uint64_t,
                                        const std::atomic<bool>&, std::atomic<std::uint64_t>&) -> SearchResult {
        return fail("no worker threads");
    });
    EXPECT_EQ(rt_test::run_within(rt_, mine_now(gate_, std::move(failing))).error(),
              (Refusal{409, "mining prepared Heartbeat"}));

    MineNowRequest throwing = request([](consensus_node::PreparedHeartbeat, std::uint64_t, const Hash32&, std::uint64_t,
                                         const std::atomic<bool>&, std::atomic<std::uint64_t>&) -> SearchResult {
        throw std::runtime_error("worker crashed");
    });
    EXPECT_EQ(rt_test::run_within(rt_, mine_now(gate_, std::move(throwing))).error(),
              (Refusal{500, "Hash mining task failed"}));
}

// Mines one block for real (about 2^26 hashes): its timestamp is the median
// time past plus one, and the clock read at submission is 601 s behind it.
TEST_F(MineNow, ABlockTooFarAheadOfTheClockAtSubmissionIsRefused) {
    const std::uint64_t median = node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& node) {
        return node.tip_state().median_time_past().value();
    });
    MineNowRequest r = request(miners::counted_nonce_search());
    r.workers = 4;
    r.clock = [median] { return std::optional<std::uint64_t>{median + 1 - 601}; };
    // About 2^26 hashes: minutes on a loaded machine in a sanitized build.
    std::optional<Answer<MinedHeartbeat>> answer;
    const runtime::TaskHandle task = start(std::move(r), answer);
    const auto bound = Clock::now() + std::chrono::minutes(10);
    while (!task.finished()) {
        if (Clock::now() > bound) rt_test::hung("a real block search");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), (Refusal{409, "validating block"}));
    EXPECT_EQ(node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& node) { return node.tip_state().height; }),
              29u);
}

}  // namespace
}  // namespace ozra::app::operator_api
