#pragma once
// Bounded waits for the runtime tests: a test waits for an event, never for
// a fixed time, and a wait that outlives its generous bound ends the test
// process with a message instead of hanging the suite.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/runtime.hpp"

namespace ozra::app::runtime::test {

inline constexpr std::chrono::seconds BOUND{60};

[[noreturn]] inline void hung(const char* what) {
    std::fprintf(stderr, "runtime test: %s did not happen within %lld s\n", what,
                 static_cast<long long>(BOUND.count()));
    std::abort();
}

// Looks at `condition` until it holds, for state that offers nothing to
// wait on; false when `bound` passed first.
inline bool poll_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::duration_cast<std::chrono::milliseconds>(BOUND)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A poll interval, not a guess at how long the event takes.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Waits until `condition` holds; a wait past the bound ends the process.
inline void await_condition(const std::function<bool()>& condition, const char* what) {
    if (!poll_until(condition)) hung(what);
}

// Runs `task` on the runtime and waits for its end; rethrows its exception.
template <class T>
T run_within(Runtime& rt, boost::asio::awaitable<T> task) {
    // Shared, so that the result and its exception are released on this
    // thread rather than by the task's frame while this thread reads them.
    auto done = std::make_shared<std::promise<std::optional<T>>>();
    auto result = done->get_future();
    TaskHandle runner = rt.spawn([](boost::asio::awaitable<T> inner,
                std::shared_ptr<std::promise<std::optional<T>>> out) -> boost::asio::awaitable<void> {
        std::exception_ptr error;
        try {
            out->set_value(co_await std::move(inner));
        } catch (...) {
            error = std::current_exception();
        }
        // Handed over only once this frame holds no other reference to it.
        if (error) out->set_exception(std::move(error));
    }(std::move(task), done));
    if (result.wait_for(BOUND) != std::future_status::ready) hung("a task's end");
    // Its frame is gone once the runner is finished (a mutex orders the two),
    // so the result is released here and never raced by that frame.
    await_condition([&] { return runner.finished(); }, "the runner's end");
    return std::move(*result.get());
}

inline void run_within(Runtime& rt, boost::asio::awaitable<void> task) {
    run_within(rt, [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task)));
}

inline TaskEnd join_within(Runtime& rt, const TaskHandle& task) { return run_within(rt, task.join()); }

// A one-shot event between the test thread and tasks.
class Event {
public:
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    void wait(const char* what) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, BOUND, [&] { return set_; })) hung(what);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace ozra::app::runtime::test
