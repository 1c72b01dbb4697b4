#pragma once
// A wake-up flag that any thread may set and one task waits on: how a task
// waits for "something changed" in several channels at once, beside a socket,
// without keeping a waiting coroutine per source. A ring that comes while
// nobody waits is kept for the next wait; rings in between merge into one.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/runtime/wait_list.hpp"

namespace ozra::app::runtime {

class Doorbell {
public:
    Doorbell() = default;
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // A ring that finds the task waiting is used up by waking it.
    void ring() {
        std::lock_guard lock(guard_);
        if (waiters_.empty())
            rung_ = true;
        else
            waiters_.wake_all();
    }

    // Completes once the bell rang after the last completed wait (at once when
    // it already has), or with operation_aborted when cancelled.
    template <class Token>
    auto async_wait(Token&& token) {
        return waiters_.async_wait([this] { return std::exchange(rung_, false); }, std::forward<Token>(token));
    }

private:
    std::mutex guard_;
    detail::WaitList waiters_{guard_};
    bool rung_ = false;
};

namespace detail {

// The doorbells attached to a channel, rung whenever its waiters are woken;
// used under the channel's guard. A bell whose owner is gone is dropped.
class Bells {
public:
    void attach(std::weak_ptr<Doorbell> bell) { bells_.push_back(std::move(bell)); }

    void ring_all() {
        std::erase_if(bells_, [](const std::weak_ptr<Doorbell>& weak) {
            const auto bell = weak.lock();
            if (bell) bell->ring();
            return !bell;
        });
    }

private:
    std::vector<std::weak_ptr<Doorbell>> bells_;
};

}  // namespace detail
}  // namespace ozra::app::runtime
