// The two owners of running things: a task group that ends its tasks
// together, and a service set that stops its services newest first.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime/runtime.hpp"
#include "app/runtime/service_set.hpp"
#include "app/runtime/task_group.hpp"
#include "runtime/bounded.hpp"

namespace ozra::app::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_an_hour(std::shared_ptr<test::Event> started) {
    started->set();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(TaskGroup, StopEndsEveryTaskAndForgetsThem) {
    Runtime rt(2);
    TaskGroup group;
    std::vector<std::shared_ptr<test::Event>> started;
    for (int i = 0; i < 3; ++i) {
        started.push_back(std::make_shared<test::Event>());
        group.spawn(rt.executor(), wait_an_hour(started.back()));
    }
    for (const auto& event : started) event->wait("a task's start");
    group.drop_finished();  // none has ended
    EXPECT_FALSE(group.empty());
    test::run_within(rt, group.stop());
    EXPECT_TRUE(group.empty());
    test::run_within(rt, group.stop());  // nothing left: returns at once
}

TEST(ServiceSet, StopsEachServiceOnceNewestFirst) {
    Runtime rt(2);
    std::mutex lock;
    std::vector<std::string> stopped;
    ServiceSet services;
    auto stop_of = [&](std::string name) -> ServiceSet::Stop {
        return [&, name]() -> asio::awaitable<void> {
            // A wait inside the stop: the next one must not begin before it ends.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            std::lock_guard hold(lock);
            stopped.push_back(name);
        };
    };
    for (const char* name : {"persister", "network", "pool", "serving"}) services.add(stop_of(name));
    test::run_within(rt, services.stop_all());
    test::run_within(rt, services.stop_all());
    const std::vector<std::string> expected = {"serving", "pool", "network", "persister"};
    EXPECT_EQ(stopped, expected);
}

}  // namespace
}  // namespace ozra::app::runtime
