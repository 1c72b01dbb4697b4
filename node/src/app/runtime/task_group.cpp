#include "app/runtime/task_group.hpp"

#include <algorithm>
#include <utility>

namespace ozra::app::runtime {

void TaskGroup::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    tasks_.push_back(runtime::spawn(executor, std::move(task)));
}

void TaskGroup::adopt(TaskHandle task) { tasks_.push_back(std::move(task)); }

void TaskGroup::drop_finished() {
    std::erase_if(tasks_, [](const TaskHandle& task) { return task.finished(); });
}

boost::asio::awaitable<void> TaskGroup::stop() {
    for (const TaskHandle& task : tasks_) task.abort();
    for (const TaskHandle& task : tasks_) co_await task.join();
    tasks_.clear();
}

}  // namespace ozra::app::runtime
