#pragma once
// The one suspension mechanism behind the node mutex, the channels, task joins
// and blocking-pool waits: a FIFO list of suspended coroutines, each woken
// exactly once, either by its owner or by the cancellation of its task.
//
// The owner (a mutex or a channel) keeps its state under a std::mutex of its
// own, the guard, and calls the wake functions while holding it; a waiter is
// resumed through its coroutine's executor, never inline.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace ozra::app::runtime::detail {

// A suspended operation; the concrete type knows how to resume its coroutine.
class Waiter {
public:
    virtual ~Waiter() = default;
    // Resumes the coroutine on its executor: normally, or with
    // operation_aborted when `aborted` is set. Consumes the waiter.
    virtual void resume(std::unique_ptr<Waiter> self, bool aborted) = 0;
};

class WaitList {
public:
    explicit WaitList(std::mutex& guard) : guard_(guard) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Suspends the calling coroutine until it is woken. `ready` runs under the
    // guard and may claim what it found (the mutex claims the lock): when it
    // returns true the call does not suspend. Every call is a cancellation
    // point: a task cancelled before or while it waits gets operation_aborted,
    // and a cancelled waiter leaves the list without consuming a wake.
    boost::asio::awaitable<void> wait(std::function<bool()> ready);

    // Waits until `ready` holds, checking it again after every wake: the form
    // for channels, where a wake means "look again".
    boost::asio::awaitable<void> wait_until(std::function<bool()> ready);

    // With the guard held: wake the oldest waiter (false when there is none),
    // or every waiter.
    bool wake_one();
    void wake_all();
    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

    // The cancellation path (called without the guard): removes the waiter
    // with this number if it still waits and resumes it with operation_aborted.
    void cancel(std::uint64_t id);

    // Used by the suspension itself, with the guard held.
    std::uint64_t push(std::unique_ptr<Waiter> waiter);

private:
    struct Entry {
        std::uint64_t id;
        std::unique_ptr<Waiter> waiter;
    };
    std::mutex& guard_;
    std::deque<Entry> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace ozra::app::runtime::detail
