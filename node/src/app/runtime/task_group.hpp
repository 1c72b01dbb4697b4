#pragma once
// Tasks that end together: spawned one by one, then all aborted and awaited
// by one call. Used by one owner at a time (not shared between tasks).

#include <chrono>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/runtime/task.hpp"

namespace ozra::app::runtime {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    TaskGroup(TaskGroup&&) noexcept = default;
    TaskGroup& operator=(TaskGroup&&) noexcept = default;

    void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
    // Takes a task spawned elsewhere, so that stop() also awaits its end.
    void adopt(TaskHandle task);

    // Forgets the tasks that have ended, so that a long-lived group stays small.
    void drop_finished();

    // Aborts every task, then waits for each to end; the group is empty after.
    boost::asio::awaitable<void> stop();
    // Gives the tasks up to `grace` to end by themselves, then stops the rest.
    boost::asio::awaitable<void> stop_after(std::chrono::milliseconds grace);

    bool empty() const { return tasks_.empty(); }

private:
    std::vector<TaskHandle> tasks_;
};

}  // namespace ozra::app::runtime
