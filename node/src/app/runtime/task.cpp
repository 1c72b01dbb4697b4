#include "app/runtime/task.hpp"

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "app/runtime/wait_list.hpp"
#include "base/fatal.hpp"

namespace ozra::app::runtime {

namespace asio = boost::asio;

namespace detail {
struct TaskState {
    explicit TaskState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    // Used only on the strand: the task's steps and its cancellation
    // handlers run there too, so emitting never races with them.
    asio::cancellation_signal signal;
    std::mutex guard;
    WaitList joiners{guard};
    bool abort_requested = false;
    bool done = false;
    TaskEnd end = TaskEnd::completed;
};
}  // namespace detail

namespace {

TaskEnd classify(std::exception_ptr error, bool abort_requested) {
    if (!error) return TaskEnd::completed;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (abort_requested && e.code() == asio::error::operation_aborted) return TaskEnd::aborted;
    } catch (const asio::multiple_exceptions& e) {
        // Waits combined with || report the abort of every branch this way.
        return classify(e.first_exception(), abort_requested);
    } catch (...) {
    }
    return TaskEnd::failed;
}

// The io_context's own executor behind the caller's: a task spawned from
// inside another task gets a strand of its own, not one nested in (and
// serialised with) the spawning task's strand.
asio::io_context::executor_type context_executor(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::executor_type;
    if (const auto* plain = executor.target<Plain>()) return *plain;
    if (const auto* strand = executor.target<asio::strand<Plain>>()) return strand->get_inner_executor();
    internal_fault("tasks run only on the runtime's io_context");
}

}  // namespace

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    auto state = std::make_shared<detail::TaskState>(asio::make_strand(context_executor(executor)));
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(),
                       asio::bind_executor(state->strand, [state](std::exception_ptr error) {
                           std::lock_guard lock(state->guard);
                           state->done = true;
                           state->end = classify(error, state->abort_requested);
                           state->joiners.wake_all();
                       })));
    return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->guard);
        if (state_->done || state_->abort_requested) return;
        state_->abort_requested = true;
    }
    asio::post(state_->strand, [state = state_] {
        {
            std::lock_guard lock(state->guard);
            if (state->done) return;
        }
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<TaskEnd> TaskHandle::join() const {
    auto state = state_;
    co_await state->joiners.wait_until([&] { return state->done; });
    std::lock_guard lock(state->guard);
    co_return state->end;
}

bool TaskHandle::finished() const {
    std::lock_guard lock(state_->guard);
    return state_->done;
}

}  // namespace ozra::app::runtime
