/*
 * Keeps the handles of spawned or adopted tasks and ends them in two phases, an optional wait for
 * natural ends and then abort and join.
 */
#include "app/runtime/task_group.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ozra::app::runtime {

void TaskGroup::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    tasks_.push_back(runtime::spawn(executor, std::move(task)));
}

void TaskGroup::adopt(TaskHandle task) { tasks_.push_back(std::move(task)); }

void TaskGroup::drop_finished() {
    std::erase_if(tasks_, [](const TaskHandle& task) { return task.finished(); });
}

boost::asio::awaitable<void> TaskGroup::stop_after(std::chrono::milliseconds grace) {
    using namespace boost::asio::experimental::awaitable_operators;
    // One deadline for the whole group: with a grace of 100 ms, if the first task ends after 70,
    // the others share the remaining 30.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, grace);
    for (const TaskHandle& task : tasks_) {
        if (timer.expiry() <= std::chrono::steady_clock::now()) break;
        // If the timer wins, only the join is cancelled, not the task; as_tuple keeps the timer's
        // error from throwing.
        if (!task.finished()) (void)co_await (task.join() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
    co_await stop();
}

boost::asio::awaitable<void> TaskGroup::stop() {
    // All are aborted before the first join, so they unwind side by side.
    for (const TaskHandle& task : tasks_) task.abort();
    for (const TaskHandle& task : tasks_) co_await task.join();
    tasks_.clear();
}

}  // namespace ozra::app::runtime
