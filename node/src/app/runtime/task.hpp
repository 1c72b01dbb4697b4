#pragma once
// Tasks: a coroutine started on the runtime with a handle through which it is
// aborted and awaited. Each task runs on its own strand, so its steps never
// overlap while different tasks run in parallel on the runtime threads.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ozra::app::runtime {

namespace detail {
struct TaskState;
}

enum class TaskEnd {
    completed,  // the coroutine returned
    aborted,    // abort() stopped it at a waiting point
    failed,     // an exception escaped it
};

class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop. It takes effect at the task's next waiting point
    // (a timer, a lock, a channel, a blocking job), where the task then sees
    // operation_aborted and unwinds; a task already finished is unaffected.
    // Callable from any thread, any number of times.
    void abort() const;

    // Waits until the task has ended and says how it ended.
    boost::asio::awaitable<TaskEnd> join() const;

    bool finished() const;

private:
    friend TaskHandle spawn(const boost::asio::any_io_executor& executor,
                            boost::asio::awaitable<void> task);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of the runtime that owns `executor` (any
// executor of the runtime, a task's own included). Dropping the handle leaves
// the task running.
TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

}  // namespace ozra::app::runtime
