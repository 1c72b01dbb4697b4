#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime/broadcast.hpp"
#include "app/runtime/doorbell.hpp"
#include "app/runtime/queue.hpp"
#include "app/runtime/runtime.hpp"
#include "app/runtime/watch.hpp"
#include "runtime/bounded.hpp"

namespace ozra::app::runtime {
namespace {

namespace asio = boost::asio;

// ---- watch ----

TEST(WatchChannel, ChangedWakesAWaitingReceiverWithTheLatestValue) {
    Runtime rt(2);
    auto [tx, rx] = watch_channel<int>(0);
    test::Event waiting;
    std::optional<int> seen;
    auto task = rt.spawn([](WatchReceiver<int> r, test::Event& w, std::optional<int>& out) -> asio::awaitable<void> {
        w.set();
        if (co_await r.changed()) out = r.current();
    }(rx, waiting, seen));
    waiting.wait("the receiver's start");
    tx.send(5);
    EXPECT_EQ(test::join_within(rt, task), TaskEnd::completed);
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(rx.current(), 5);
}

TEST(WatchChannel, SeveralSendsBetweenLooksCountAsOneChange) {
    Runtime rt(1);
    auto [tx, rx] = watch_channel<std::string>("start");
    tx.send("one");
    tx.send("two");
    auto first = test::run_within(rt, rx.changed());
    EXPECT_TRUE(first);
    EXPECT_EQ(rx.current(), "two");
    // Nothing new since: the next change is the sender going away.
    { auto gone = std::move(tx); }
    EXPECT_FALSE(test::run_within(rt, rx.changed()));
}

TEST(WatchChannel, NewReceiverCountsTheCurrentValueAsSeenAndClonesKeepTheirPlace) {
    Runtime rt(1);
    auto [tx, rx] = watch_channel<bool>(false);
    tx.send(true);
    auto late = tx.subscribe();    // has seen `true` already
    auto clone = rx;               // like rx, has not
    { auto gone = std::move(tx); }
    EXPECT_FALSE(test::run_within(rt, late.changed()));
    EXPECT_TRUE(test::run_within(rt, clone.changed()));
    EXPECT_TRUE(test::run_within(rt, rx.changed()));
    EXPECT_TRUE(late.current());
}

TEST(WatchChannel, AbortEndsAWaitForAChange) {
    Runtime rt(1);
    auto [tx, rx] = watch_channel<int>(0);
    test::Event waiting;
    auto task = rt.spawn([](WatchReceiver<int> r, test::Event& w) -> asio::awaitable<void> {
        w.set();
        co_await r.changed();
    }(rx, waiting));
    waiting.wait("the wait");
    task.abort();
    EXPECT_EQ(test::join_within(rt, task), TaskEnd::aborted);
}

TEST(WatchChannel, RacesWithATimerAndEndsWhenAbortedInsideTheRace) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt(2);
    auto [tx, rx] = watch_channel<int>(0);
    auto race = [](WatchReceiver<int>& r, std::chrono::milliseconds d) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        auto winner = co_await (timer.async_wait(asio::use_awaitable) || r.changed());
        co_return winner.index();
    };
    // The timer wins while nothing changes; the losing wait leaves no trace,
    // so the change that follows still wins the next race.
    EXPECT_EQ(test::run_within(rt, race(rx, std::chrono::milliseconds(1))), 0u);
    tx.send(1);
    EXPECT_EQ(test::run_within(rt, race(rx, std::chrono::hours(1))), 1u);

    test::Event racing;
    auto task = rt.spawn([](WatchReceiver<int>& r, test::Event& e) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        e.set();
        co_await (timer.async_wait(asio::use_awaitable) || r.changed());
    }(rx, racing));
    racing.wait("the race");
    task.abort();
    EXPECT_EQ(test::join_within(rt, task), TaskEnd::aborted);
}

// ---- doorbell ----

asio::awaitable<std::size_t> race_bell(std::shared_ptr<Doorbell> bell, std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto winner = co_await (timer.async_wait(asio::use_awaitable) || bell->async_wait(asio::use_awaitable));
    co_return winner.index();
}

// A task that waits on the bell, returned once it is about to wait.
TaskHandle spawn_bell_wait(Runtime& rt, std::shared_ptr<Doorbell> bell) {
    auto waiting = std::make_shared<test::Event>();  // outlives this call if set() is still leaving
    auto task = rt.spawn([](std::shared_ptr<Doorbell> b, std::shared_ptr<test::Event> w) -> asio::awaitable<void> {
        w->set();
        co_await b->async_wait(asio::use_awaitable);
    }(std::move(bell), waiting));
    waiting->wait("the wait");
    return task;
}

TEST(Doorbell, KeepsOneRingForTheNextWaitAndEndsWhenAborted) {
    Runtime rt(2);
    auto bell = std::make_shared<Doorbell>();
    // Rings while nobody waits are kept, and merge into one.
    bell->ring();
    bell->ring();
    EXPECT_EQ(test::run_within(rt, race_bell(bell, std::chrono::hours(1))), 1u);
    EXPECT_EQ(test::run_within(rt, race_bell(bell, std::chrono::milliseconds(1))), 0u);
    // A wait that lost its race left nothing behind: the next ring wins.
    bell->ring();
    EXPECT_EQ(test::run_within(rt, race_bell(bell, std::chrono::hours(1))), 1u);

    // A ring that wakes a waiting task is used up by it.
    auto woken_then_race = [](std::shared_ptr<Doorbell> b) -> asio::awaitable<std::size_t> {
        // On this task's strand, so the ring comes only once the task waits.
        const auto executor = co_await asio::this_coro::executor;
        asio::post(executor, [b] { b->ring(); });
        co_await b->async_wait(asio::use_awaitable);
        // Named first: g++ 12 destroys an owning temporary of a co_await expression twice.
        auto race = race_bell(b, std::chrono::milliseconds(1));
        co_return co_await std::move(race);
    };
    EXPECT_EQ(test::run_within(rt, woken_then_race(bell)), 0u);

    auto task = spawn_bell_wait(rt, bell);
    task.abort();
    EXPECT_EQ(test::join_within(rt, task), TaskEnd::aborted);
}

// Preferring tracked work of an executor that already tracks it is the
// identity, which hands back a reference to its argument: a waiter that kept
// that reference would post its wake through a temporary long gone.
TEST(Doorbell, AWaiterWhoseExecutorAlreadyTracksWorkIsWokenThroughIt) {
    asio::io_context io;
    auto tracked = asio::require(io.get_executor(), asio::execution::outstanding_work.tracked);
    Doorbell bell;
    std::optional<boost::system::error_code> woken;
    bell.async_wait(asio::bind_executor(tracked, [&](boost::system::error_code ec) { woken = ec; }));
    // Calls in between reuse the stack where the constructor's temporaries were.
    std::thread([&] { bell.ring(); }).join();
    EXPECT_EQ(io.run_one_for(std::chrono::seconds(10)), 1u);
    ASSERT_TRUE(woken.has_value());
    EXPECT_FALSE(*woken);
}

TEST(Doorbell, AttachedChannelsRingOnEveryValueAndWhenTheirSenderGoes) {
    struct Case {
        const char* what;
        std::function<void(std::shared_ptr<Doorbell>)> attach_then_act;
    };
    const std::vector<Case> cases{
        {"watch send",
         [](std::shared_ptr<Doorbell> bell) {
             auto [tx, rx] = watch_channel<int>(0);
             rx.attach(bell);
             tx.send(1);
         }},
        {"watch sender gone",
         [](std::shared_ptr<Doorbell> bell) {
             auto [tx, rx] = watch_channel<int>(0);
             rx.attach(bell);
             { auto gone = std::move(tx); }
         }},
        {"broadcast send",
         [](std::shared_ptr<Doorbell> bell) {
             BroadcastSender<int> tx(4);
             auto rx = tx.subscribe();
             rx.attach(bell);
             tx.send(1);
         }},
        {"broadcast sender gone",
         [](std::shared_ptr<Doorbell> bell) {
             auto tx = std::make_optional<BroadcastSender<int>>(4);
             auto rx = tx->subscribe();
             rx.attach(bell);
             tx.reset();
         }},
    };
    Runtime rt(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bell = std::make_shared<Doorbell>();
        auto task = spawn_bell_wait(rt, bell);
        c.attach_then_act(bell);
        EXPECT_EQ(test::join_within(rt, task), TaskEnd::completed);
    }
}

// One round of a connection's wait: readability of a socket on the task's
// strand, or the bell, whichever comes first.
struct GroupRound {
    std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>();
    std::optional<asio::local::stream_protocol::socket> writer;
    test::Event waiting;
};

// True when the bell's wait was woken, false when the group cancelled it.
asio::awaitable<bool> wait_readable_or_bell(std::shared_ptr<GroupRound> round) {
    const auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket reader(executor);
    round->writer.emplace(executor);
    asio::local::connect_pair(reader, *round->writer);
    auto group = asio::experimental::make_parallel_group(
        reader.async_wait(asio::local::stream_protocol::socket::wait_read, asio::deferred),
        round->bell->async_wait(asio::deferred));
    round->waiting.set();
    auto [order, read_error, bell_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)read_error;
    co_return !bell_error;
}

TEST(Doorbell, RingFromAnotherThreadAsTheSocketWinsIsUsedOrKept) {
    // The ring and the socket's readiness land together, from another
    // thread, while the group cancels the bell's wait for the socket's sake:
    // the wake and the cancellation meet on different threads. Each round
    // shifts the ring a little against the write, to sweep that window.
    constexpr int rounds = 2000;
    Runtime rt(4);
    int kept = 0;
    for (int i = 0; i < rounds; ++i) {
        auto round = std::make_shared<GroupRound>();
        std::thread ringer([round, i] {
            round->waiting.wait("the group's wait");
            const auto spin = [n = i % 97] {
                for (volatile int k = 0; k < n * 8; k = k + 1) {
                }
            };
            // A write after the bell won may find the reader gone.
            const auto make_readable = [&round] {
                const char byte = 'x';
                boost::system::error_code ignored;
                asio::write(*round->writer, asio::buffer(&byte, 1), ignored);
            };
            if (i % 2 == 0) {
                make_readable();
                spin();
                round->bell->ring();
            } else {
                round->bell->ring();
                spin();
                make_readable();
            }
        });
        const bool woken = test::run_within(rt, wait_readable_or_bell(round));
        ringer.join();
        if (!woken) {
            // A cancelled wait took nothing: the ring waits for the next one.
            test::run_within(rt, round->bell->async_wait(asio::use_awaitable));
            ++kept;
        }
    }
    // Both outcomes are legitimate; printed to show the race was exercised.
    std::printf("rounds %d, ring kept after a cancelled wait in %d\n", rounds, kept);
}

// ---- broadcast ----

TEST(BroadcastChannel, LaggingReceiverLosesTheOldestAndIsToldHowMany) {
    Runtime rt(1);
    BroadcastSender<int> tx(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    std::vector<int> fast_seen;
    for (int v = 0; v < 10; ++v) {
        EXPECT_EQ(tx.send(v), 2u);
        if (v % 3 == 0 && v < 9) {
            // The fast receiver keeps up, reading everything so far.
            while (fast_seen.size() < static_cast<std::size_t>(v + 1)) {
                auto got = test::run_within(rt, fast.recv());
                ASSERT_EQ(got.index(), 0u);
                fast_seen.push_back(std::get<0>(got));
            }
        }
    }
    // Ten sent into four places: the slow receiver missed 0..5.
    auto first = test::run_within(rt, slow.recv());
    ASSERT_TRUE(std::holds_alternative<Lagged>(first));
    EXPECT_EQ(std::get<Lagged>(first).missed, 6u);
    for (int expected = 6; expected < 10; ++expected) {
        auto got = test::run_within(rt, slow.recv());
        ASSERT_EQ(got.index(), 0u);
        EXPECT_EQ(std::get<0>(got), expected);
    }
    { auto gone = std::move(tx); }
    // The fast one still gets what it had not read, then the end.
    for (int expected = 7; expected < 10; ++expected) {
        auto got = test::run_within(rt, fast.recv());
        ASSERT_EQ(got.index(), 0u);
        EXPECT_EQ(std::get<0>(got), expected);
    }
    EXPECT_TRUE(std::holds_alternative<Closed>(test::run_within(rt, fast.recv())));
    EXPECT_TRUE(std::holds_alternative<Closed>(test::run_within(rt, slow.recv())));
}

TEST(BroadcastChannel, ValuesReachOnlyReceiversThatExistAndAreFreedOnceAllRead) {
    Runtime rt(1);
    BroadcastSender<std::shared_ptr<int>> tx(8);
    auto value = std::make_shared<int>(1);
    EXPECT_EQ(tx.send(value), 0u);  // nobody listens: dropped
    EXPECT_EQ(value.use_count(), 1);

    auto a = tx.subscribe();
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(value), 2u);
    auto late = tx.subscribe();  // sees only later values
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_EQ(*std::get<0>(test::run_within(rt, a.recv())), 1);
    EXPECT_EQ(value.use_count(), 2);  // b has not read it yet
    {
        auto gone = std::move(b);  // a receiver leaving counts as having read
    }
    EXPECT_EQ(value.use_count(), 1);

    tx.send(std::make_shared<int>(2));
    EXPECT_EQ(*std::get<0>(test::run_within(rt, late.recv())), 2);
}

TEST(BroadcastChannel, WaitingReceiversOnOtherThreadsAreWokenBySend) {
    Runtime rt(4);
    BroadcastSender<int> tx(16);
    constexpr int RECEIVERS = 6;
    std::vector<BroadcastReceiver<int>> receivers;
    for (int i = 0; i < RECEIVERS; ++i) receivers.push_back(tx.subscribe());
    std::vector<int> sums(RECEIVERS, 0);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < RECEIVERS; ++i) {
        tasks.push_back(rt.spawn([](BroadcastReceiver<int> r, int& sum) -> asio::awaitable<void> {
            for (;;) {
                auto got = co_await r.recv();
                if (std::holds_alternative<Closed>(got)) co_return;
                if (std::holds_alternative<Lagged>(got)) {
                    sum = -1;
                    co_return;
                }
                sum += std::get<0>(got);
            }
        }(std::move(receivers[static_cast<std::size_t>(i)]), sums[static_cast<std::size_t>(i)])));
    }
    for (int v = 1; v <= 10; ++v) tx.send(v);
    { auto gone = std::move(tx); }
    for (auto& t : tasks) EXPECT_EQ(test::join_within(rt, t), TaskEnd::completed);
    for (int sum : sums) EXPECT_EQ(sum, 55);
}

// ---- unbounded queue ----

TEST(UnboundedQueue, ManyProducersOnManyThreadsOneConsumerInPerProducerOrder) {
    Runtime rt(4);
    auto [tx, rx] = unbounded_queue<std::pair<int, int>>();
    constexpr int PRODUCERS = 4;
    constexpr int ITEMS = 500;
    std::vector<TaskHandle> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.push_back(rt.spawn([](QueueSender<std::pair<int, int>> s, int id) -> asio::awaitable<void> {
            for (int i = 0; i < ITEMS; ++i) {
                s.send({id, i});
                if (i % 50 == 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
                    co_await t.async_wait(asio::use_awaitable);
                }
            }
        }(tx, p)));
    }
    { auto gone = std::move(tx); }  // only the producers' copies remain
    auto received = test::run_within(rt, [](QueueReceiver<std::pair<int, int>>& r)
                                             -> asio::awaitable<std::vector<std::pair<int, int>>> {
        std::vector<std::pair<int, int>> all;
        while (auto item = co_await r.recv()) all.push_back(*item);
        co_return all;
    }(rx));
    ASSERT_EQ(received.size(), static_cast<std::size_t>(PRODUCERS * ITEMS));
    std::vector<int> next(PRODUCERS, 0);
    for (auto [id, i] : received) EXPECT_EQ(i, next[static_cast<std::size_t>(id)]++);
    for (auto& p : producers) EXPECT_EQ(test::join_within(rt, p), TaskEnd::completed);
}

TEST(UnboundedQueue, SendingAfterTheReceiverIsGoneFails) {
    auto [tx, rx] = unbounded_queue<int>();
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace ozra::app::runtime
