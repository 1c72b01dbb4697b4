#include "app/runtime/mutex.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime/runtime.hpp"
#include "runtime/bounded.hpp"

namespace ozra::app::runtime {
namespace {

namespace asio = boost::asio;
using test::Event;

// The protected value records who held the lock, in order.
using Log = Mutex<std::vector<int>>;

asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> hold_until(Log& log, Event& holding, Event& release) {
    auto guard = co_await log.lock();
    guard->push_back(-1);
    holding.set();
    // Blocks this runtime thread on purpose: the others must serve the queue.
    release.wait("release of the holder");
}

// Takes the lock, records `id` and holds the lock across one suspension.
asio::awaitable<void> take_and_record(Log& log, int id) {
    auto guard = co_await log.lock();
    guard->push_back(id);
    co_await yield_once();  // a real hold: other threads run meanwhile
}

TEST(NodeMutex, WaitersAcrossRuntimeThreadsGetTheLockInArrivalOrder) {
    Runtime rt(4);
    Log log;
    Event holding, release;
    auto holder = rt.spawn(hold_until(log, holding, release));
    holding.wait("the holder's lock");

    constexpr int WAITERS = 12;
    std::vector<TaskHandle> waiters;
    for (int id = 0; id < WAITERS; ++id) {
        waiters.push_back(rt.spawn(take_and_record(log, id)));
        test::await_condition([&] { return log.waiting() == static_cast<std::size_t>(id + 1); }, "queueing");
    }
    release.set();
    for (auto& w : waiters) EXPECT_EQ(test::join_within(rt, w), TaskEnd::completed);
    EXPECT_EQ(test::join_within(rt, holder), TaskEnd::completed);

    std::vector<int> expected{-1};
    for (int id = 0; id < WAITERS; ++id) expected.push_back(id);
    auto order = test::run_within(rt, [](Log& l) -> asio::awaitable<std::vector<int>> {
        co_return *co_await l.lock();
    }(log));
    EXPECT_EQ(order, expected);
}

TEST(NodeMutex, ReleasingHolderCannotOvertakeAQueuedWaiter) {
    // A release hands the lock to the oldest waiter; the holder locking again
    // at once queues behind it instead of grabbing a lock that looks free.
    Runtime rt(2);
    Log log;
    Event holding, waiter_queued;
    auto holder = rt.spawn([](Log& l, Event& h, Event& q) -> asio::awaitable<void> {
        auto guard = co_await l.lock();
        h.set();
        q.wait("the waiter's queueing");
        guard.unlock();
        auto again = co_await l.lock();
        again->push_back(1);
    }(log, holding, waiter_queued));
    holding.wait("the holder's lock");
    auto waiter = rt.spawn(take_and_record(log, 2));
    test::await_condition([&] { return log.waiting() == 1; }, "queueing");
    waiter_queued.set();
    EXPECT_EQ(test::join_within(rt, holder), TaskEnd::completed);
    EXPECT_EQ(test::join_within(rt, waiter), TaskEnd::completed);
    auto order = test::run_within(rt, [](Log& l) -> asio::awaitable<std::vector<int>> {
        co_return *co_await l.lock();
    }(log));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// The form a blocking-pool thread uses: it takes only a free lock, from any
// thread, and a thread that finds the lock held or promised gets nothing.
TEST(NodeMutex, TryLockTakesOnlyAFreeLockAndNeverOvertakesAWaiter) {
    Runtime rt(2);
    Log log;
    {
        auto first = log.try_lock();
        ASSERT_TRUE(first);
        EXPECT_FALSE(log.try_lock()) << "a held lock was taken twice";
    }
    Event holding, release;
    auto holder = rt.spawn(hold_until(log, holding, release));
    holding.wait("the holder's lock");
    auto waiter = rt.spawn(take_and_record(log, 2));
    test::await_condition([&] { return log.waiting() == 1; }, "queueing");
    EXPECT_FALSE(log.try_lock());
    release.set();
    EXPECT_EQ(test::join_within(rt, holder), TaskEnd::completed);
    EXPECT_EQ(test::join_within(rt, waiter), TaskEnd::completed);
    auto last = log.try_lock();
    ASSERT_TRUE(last) << "a free lock with nobody waiting was refused";
    (*last)->push_back(3);
    EXPECT_EQ(**last, (std::vector<int>{-1, 2, 3}));
}

// The form a blocking-pool thread uses between two blocks of an import: it
// queues with the tasks in arrival order, a stop from another thread ends its
// wait without the lock, and past the cap of blocked threads it is refused
// at once instead of tying up one more thread.
TEST(NodeMutex, BlockingLockQueuesWithTasksAndAStopEndsItsWait) {
    Runtime rt(2);
    Log log;
    Event holding, release;
    auto holder = rt.spawn(hold_until(log, holding, release));
    holding.wait("the holder's lock");

    const auto blocking_take = [&log](BlockingStop& stop, std::size_t cap, int id) {
        return std::async(std::launch::async, [&log, &stop, cap, id] {
            auto guard = log.lock_blocking(stop, cap);
            if (guard) (*guard)->push_back(id);
            return guard.has_value();
        });
    };
    auto first = rt.spawn(take_and_record(log, 1));
    test::await_condition([&] { return log.waiting() == 1; }, "first task queued");
    BlockingStop kept, stopped;
    auto thread_kept = blocking_take(kept, 8, 10);
    test::await_condition([&] { return log.waiting() == 2; }, "first thread queued");
    auto second = rt.spawn(take_and_record(log, 2));
    test::await_condition([&] { return log.waiting() == 3; }, "second task queued");
    auto thread_stopped = blocking_take(stopped, 8, 20);
    test::await_condition([&] { return log.waiting() == 4; }, "second thread queued");

    BlockingStop over_cap;
    EXPECT_FALSE(blocking_take(over_cap, 2, 30).get()) << "a third blocked thread past a cap of two";
    EXPECT_EQ(log.waiting(), 4u);

    // The holder still holds the lock: the stop cannot wait for it.
    stopped.request();
    EXPECT_FALSE(thread_stopped.get());
    EXPECT_EQ(log.waiting(), 3u);

    release.set();
    EXPECT_TRUE(thread_kept.get());
    EXPECT_EQ(test::join_within(rt, first), TaskEnd::completed);
    EXPECT_EQ(test::join_within(rt, second), TaskEnd::completed);
    EXPECT_EQ(test::join_within(rt, holder), TaskEnd::completed);

    EXPECT_FALSE(log.lock_blocking(stopped, 8)) << "a requested stop ends later waits too, even for a free lock";
    auto last = log.lock_blocking(over_cap, 0);
    ASSERT_TRUE(last) << "a free lock with nobody waiting is taken whatever the cap";
    EXPECT_EQ(**last, (std::vector<int>{-1, 1, 10, 2}));
}

TEST(NodeMutex, AbortedWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
    Runtime rt(2);
    Log log;
    Event holding, release;
    auto holder = rt.spawn(hold_until(log, holding, release));
    holding.wait("the holder's lock");

    auto first = rt.spawn(take_and_record(log, 1));
    test::await_condition([&] { return log.waiting() == 1; }, "first waiter queued");
    auto second = rt.spawn(take_and_record(log, 2));
    test::await_condition([&] { return log.waiting() == 2; }, "second waiter queued");

    // The abort ends the wait while the lock is still held: it cannot wait
    // for the holder.
    first.abort();
    EXPECT_EQ(test::join_within(rt, first), TaskEnd::aborted);
    EXPECT_EQ(log.waiting(), 1u);

    release.set();
    EXPECT_EQ(test::join_within(rt, second), TaskEnd::completed);
    EXPECT_EQ(test::join_within(rt, holder), TaskEnd::completed);
    auto order = test::run_within(rt, [](Log& l) -> asio::awaitable<std::vector<int>> {
        co_return *co_await l.lock();
    }(log));
    EXPECT_EQ(order, (std::vector<int>{-1, 2}));
}

TEST(NodeMutex, GuardOfAnAbortedHolderReleasesTheLock) {
    Runtime rt(2);
    Log log;
    Event holding;
    auto holder = rt.spawn([](Log& l, Event& h) -> asio::awaitable<void> {
        auto guard = co_await l.lock();
        h.set();
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        guard->push_back(99);
    }(log, holding));
    holding.wait("the holder's lock");
    auto waiter = rt.spawn(take_and_record(log, 7));
    test::await_condition([&] { return log.waiting() == 1; }, "queueing");
    holder.abort();
    EXPECT_EQ(test::join_within(rt, holder), TaskEnd::aborted);
    EXPECT_EQ(test::join_within(rt, waiter), TaskEnd::completed);
    auto order = test::run_within(rt, [](Log& l) -> asio::awaitable<std::vector<int>> {
        co_return *co_await l.lock();
    }(log));
    EXPECT_EQ(order, (std::vector<int>{7}));
}

TEST(NodeMutex, ExclusiveUnderContentionWithAbortsRacingHandOvers) {
    // Tasks on four threads take the lock in a loop while half of them are
    // aborted at arbitrary moments, often just as the lock is handed to them.
    // Nobody may ever share the lock, and it must end up free.
    Runtime rt(4);
    struct Counters {
        int inside = 0;
        int total = 0;
        bool overlap = false;
    };
    Mutex<Counters> counters;
    constexpr int TASKS = 16;
    constexpr int ROUNDS = 200;
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < TASKS; ++t) {
        tasks.push_back(rt.spawn([](Mutex<Counters>& m) -> asio::awaitable<void> {
            for (int round = 0; round < ROUNDS; ++round) {
                auto guard = co_await m.lock();
                struct Inside {
                    Counters& c;
                    explicit Inside(Counters& counters) : c(counters) {
                        if (++c.inside != 1) c.overlap = true;
                    }
                    ~Inside() { --c.inside; }
                } inside(*guard);
                co_await yield_once();
                ++guard->total;
            }
        }(counters)));
    }
    for (int t = 0; t < TASKS; t += 2) tasks[static_cast<std::size_t>(t)].abort();
    int completed = 0;
    for (auto& task : tasks) {
        const TaskEnd end = test::join_within(rt, task);
        EXPECT_NE(end, TaskEnd::failed);
        if (end == TaskEnd::completed) ++completed;
    }
    EXPECT_GE(completed, TASKS / 2);
    auto result = test::run_within(rt, [](Mutex<Counters>& m) -> asio::awaitable<Counters> {
        co_return *co_await m.lock();
    }(counters));
    EXPECT_FALSE(result.overlap);
    EXPECT_EQ(result.inside, 0);
    EXPECT_GE(result.total, completed * ROUNDS);
    EXPECT_EQ(counters.waiting(), 0u);
}

}  // namespace
}  // namespace ozra::app::runtime
