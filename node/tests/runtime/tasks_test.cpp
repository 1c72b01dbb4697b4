/*
 * Checks how coroutine tasks end and how work moved to blocking threads reports back, using a real
 * Runtime. A typical case spawns a coroutine, lines up the threads with a test::Event or a latch
 * rather than guessed delays, acts on the task, and then joins it to compare the TaskEnd. Tasks
 * borrow events and counters from the test's stack, so a case joins them before it returns. The
 * job cases pass results and exceptions from a job to the coroutine awaiting it, and keep shared
 * state in shared_ptr where a job may outlive its waiter.
 */
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/runtime/blocking.hpp"
#include "app/runtime/runtime.hpp"
#include "app/runtime/task.hpp"
#include "runtime/bounded.hpp"

namespace ozra::app::runtime {
namespace {

namespace asio = boost::asio;

// The timer lives in this coroutine's frame, so it stays valid for the whole wait. A cancelled
// wait surfaces as an exception through use_awaitable, which skips whatever the caller has after
// its co_await.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---- tasks ----

TEST(TaskHandle, AbortStopsATaskBlockedOnALongTimer) {
    Runtime rt(2);
    test::Event started;
    std::atomic<bool> woke{false};
    // The references are parameters, not captures: the closure is a temporary that dies with this
    // statement, while parameters are kept in the coroutine frame.
    auto task = rt.spawn([](test::Event& s, std::atomic<bool>& w) -> asio::awaitable<void> {
        s.set();
        co_await sleep_for(std::chrono::hours(1));
        w = true;
    }(started, woke));
    // Without this wait the abort could arrive before the body had run at all.
    started.wait("the task's start");
    task.abort();
    EXPECT_EQ(test::join_within(rt, task), TaskEnd::aborted);
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(woke);
    task.abort();  // after the end: nothing happens
    // The end can be asked for again, and the late abort has not changed it.
    EXPECT_EQ(test::join_within(rt, task), TaskEnd::aborted);
}

TEST(TaskHandle, AbortTakesEffectAtTheNextWaitingPointNotInsideAStep) {
    Runtime rt(2);
    test::Event in_step, finish_step;
    std::atomic<int> steps{0};
    auto task = rt.spawn([](test::Event& in, test::Event& finish, std::atomic<int>& n) -> asio::awaitable<void> {
        // The loop has no exit of its own, so the task cannot end as completed. A second round
        // would raise the count to 2.
        for (;;) {
            in.set();
            finish.wait("the end of the step");  // synchronous work, no waiting point
            ++n;
            co_await sleep_for(std::chrono::hours(1));
        }
    }(in_step, finish_step, steps));
    in_step.wait("the step");
    // The abort is requested while the step is still blocked, so it is already pending when the
    // step is let go.
    task.abort();
    finish_step.set();
    EXPECT_EQ(test::join_within(rt, task), TaskEnd::aborted);
    EXPECT_EQ(steps, 1);  // the step under way ran to its end, no further one began
}

TEST(TaskHandle, JoinReportsHowTheTaskEnded) {
    Runtime rt(2);
    // The short sleep makes both tasks suspend first, so their ends are reached after a resumption
    // and not in the initial run.
    auto done = rt.spawn([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::milliseconds(1)); }());
    auto threw = rt.spawn([]() -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("boom");
    }());
    EXPECT_EQ(test::join_within(rt, done), TaskEnd::completed);
    EXPECT_EQ(test::join_within(rt, threw), TaskEnd::failed);
    done.abort();  // already finished: stays completed
    EXPECT_EQ(test::join_within(rt, done), TaskEnd::completed);
}

TEST(TaskHandle, TasksSpawnedFromATaskRunInParallelWithIt) {
    // A child task must get its own strand: if it shared its parent's, the
    // parent blocking here would keep the child from ever running.
    Runtime rt(2);
    test::Event child_ran;
    auto parent = rt.spawn([](test::Event& ran) -> asio::awaitable<void> {
        auto child = spawn(co_await asio::this_coro::executor, [](test::Event& r) -> asio::awaitable<void> {
            r.set();
            co_return;
        }(ran));
        // This blocks one of the two runtime threads, leaving the other for the child.
        ran.wait("the child's run while its parent is busy");
        co_await child.join();
    }(child_ran));
    EXPECT_EQ(test::join_within(rt, parent), TaskEnd::completed);
}

TEST(Runtime, BlockOnGivesTheResultOrTheException) {
    Runtime rt(1);
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
    // The throw comes after a suspension, so the exception has to travel from the resumed
    // coroutine to the thread calling block_on.
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(0));
        throw std::logic_error("bad");
    }()), std::logic_error);
}

// ---- blocking pool ----

TEST(RunBlocking, GivesTheResultOrRethrowsTheException) {
    Runtime rt(2);
    auto value = test::run_within(rt, run_blocking([] { return std::string("computed"); }));
    EXPECT_EQ(value, "computed");
    // unique_ptr cannot be copied, so the result has to be moved the whole way from the job to the
    // caller.
    auto owned = test::run_within(rt, run_blocking([] { return std::make_unique<int>(7); }));
    EXPECT_EQ(*owned, 7);
    int side_effect = 0;
    test::run_within(rt, run_blocking([&side_effect] { side_effect = 3; }));
    EXPECT_EQ(side_effect, 3);
    try {
        test::run_within(rt, run_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "disk on fire");
    }
}

TEST(RunBlocking, ABlockedJobLeavesTheRuntimeThreadFree) {
    // One runtime thread: if the job ran on it, the second task could never run.
    Runtime rt(1);
    auto gate = std::make_shared<test::Event>();
    auto blocked = rt.spawn([](std::shared_ptr<test::Event> g) -> asio::awaitable<void> {
        auto job = [g] { g->wait("the gate"); };
        co_await run_blocking(std::move(job));
    }(gate));
    // The timer needs the single runtime thread to resume this coroutine, so a result of 1 shows
    // that thread is not held by the job.
    EXPECT_EQ(test::run_within(rt, []() -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(1));
        co_return 1;
    }()), 1);
    EXPECT_FALSE(blocked.finished());
    gate->set();
    EXPECT_EQ(test::join_within(rt, blocked), TaskEnd::completed);
}

TEST(RunBlocking, PoolGrowsSoJobsThatWaitForEachOtherAllRun) {
    // Three jobs that each wait until all three run: a pool stuck at one
    // thread would never get there.
    Runtime rt(1, 4);
    // Each arrival lowers the count, 3 to 2 to 1 to 0, and blocks until it is 0. With one pool
    // thread the first job would wait at 2 forever.
    auto all_running = std::make_shared<std::latch>(3);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(rt.spawn([](std::shared_ptr<std::latch> l) -> asio::awaitable<void> {
            auto job = [l] { l->arrive_and_wait(); };
            co_await run_blocking(std::move(job));
        }(all_running)));
    }
    for (auto& t : tasks) EXPECT_EQ(test::join_within(rt, t), TaskEnd::completed);
}

TEST(RunBlocking, AbortedWaiterResumesAtOnceWhileTheJobRunsToItsEnd) {
    Runtime rt(2);
    auto gate = std::make_shared<test::Event>();
    auto job_ended = std::make_shared<test::Event>();
    test::Event job_started;
    auto task = rt.spawn([](std::shared_ptr<test::Event> g, std::shared_ptr<test::Event> e,
                            test::Event& s) -> asio::awaitable<void> {
        // The job outlives the aborted coroutine, so it owns the gate and the end event through
        // its own copies. The start event is borrowed from the test and is last used before the
        // gate wait.
        auto job = [g, e, &s] {
            s.set();
            g->wait("the gate");
            e->set();
        };
        co_await run_blocking(std::move(job));
    }(gate, job_ended, job_started));
    job_started.wait("the job's start");
    task.abort();
    EXPECT_EQ(test::join_within(rt, task), TaskEnd::aborted);
    // The gate is still closed, so the join above returned without waiting for the job.
    EXPECT_FALSE(job_ended->is_set());
    gate->set();
    job_ended->wait("the job's end");
}

// A started job runs while its task goes on: the job waits for what the task
// does after starting it, which a task that waited at once would never do.
// Its result, or its exception, comes when the task asks for it.
TEST(StartBlocking, TheTaskGoesOnWhileTheJobRunsAndGetsItsResultLater) {
    Runtime rt(1);
    const auto outcome = test::run_within(rt, []() -> asio::awaitable<std::string> {
        auto gate = std::make_shared<test::Event>();
        auto job = [gate] {
            gate->wait("the task's signal");
            return std::string("after the signal");
        };
        StartedJob<std::string> started = co_await start_blocking(std::move(job));
        // The job cannot finish before this line, which is reached only because starting it did
        // not wait for its result.
        gate->set();
        auto failing = []() -> int { throw std::runtime_error("disk on fire"); };
        StartedJob<int> failed = co_await start_blocking(std::move(failing));
        // The failing job may have thrown by now, but its exception stays with its StartedJob and
        // does not disturb this result.
        std::string result = co_await started.result();
        try {
            co_await failed.result();
            result += ", no exception";
        } catch (const std::runtime_error& e) {
            result += std::string(", then ") + e.what();
        }
        co_return result;
    }());
    EXPECT_EQ(outcome, "after the signal, then disk on fire");
}

}  // namespace
}  // namespace ozra::app::runtime
