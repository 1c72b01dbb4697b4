#pragma once
// The node mutex: an asynchronous mutex for state shared between tasks. A
// task that waits for it suspends instead of blocking its runtime thread;
// waiters get the lock strictly in arrival order, the releasing holder hands
// it straight to the oldest one, and a waiting task that is aborted leaves the
// queue at once, so shutdown never hangs behind a long queue.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/wait_list.hpp"

namespace ozra::app::runtime {

namespace detail {

// What a thread waiting in MutexCore::acquire_blocking shares with whoever
// wakes or stops it.
struct BlockingWaitState {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    WaitList* list = nullptr;  // where a wait sits, null otherwise
    std::uint64_t id = 0;
    enum class Outcome { waiting, granted, aborted } outcome = Outcome::waiting;
};

}  // namespace detail

// Ends a blocking wait for the lock from another thread: a blocking-pool job
// that waits for the mutex while its task is aborted must not keep the pool
// (and with it the runtime's end) waiting for a holder that may be gone.
class BlockingStop {
public:
    // Ends the current wait and every later one; callable from any thread.
    void request();
    bool requested() const;

private:
    friend class MutexCore;
    std::shared_ptr<detail::BlockingWaitState> state_ = std::make_shared<detail::BlockingWaitState>();
};

// The lock itself, without the value it protects.
class MutexCore {
public:
    MutexCore() = default;
    MutexCore(const MutexCore&) = delete;
    MutexCore& operator=(const MutexCore&) = delete;

    // Completes once the caller holds the lock; throws operation_aborted
    // when the task is cancelled first (it then does not hold the lock).
    boost::asio::awaitable<void> acquire();
    // Takes the lock only when it is free and nobody waits for it, so it
    // never overtakes a waiter; callable from any thread, it never blocks.
    bool try_acquire();
    // Blocks the calling thread until it holds the lock, queued in arrival
    // order with the waiting tasks. Only for a blocking-pool thread, never a
    // runtime thread. False, without the lock, once `stop` was requested, or
    // at once when `max_blocked` threads already wait this way (the pool's
    // threads are not all to be spent waiting for a holder that needs one).
    bool acquire_blocking(BlockingStop& stop, std::size_t max_blocked);
    void release() noexcept;

    // How many tasks wait for the lock at this moment.
    std::size_t waiting() const;

private:
    mutable std::mutex guard_;
    bool locked_ = false;
    std::size_t blocked_ = 0;  // threads in acquire_blocking
    detail::WaitList waiters_{guard_};
};

template <class T>
class Mutex;

// A value with work for others once the lock is free (news to publish, say)
// hands it out through `take_after_release()`, called while the lock is still
// held; what it returns is called right after the release.
template <class T>
concept HasReleaseWork = requires(T& value) { value.take_after_release()(); };

// Holds the lock until it is destroyed; moving it moves the hold.
template <class T>
class MutexGuard {
public:
    MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    MutexGuard& operator=(MutexGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            mutex_ = std::exchange(other.mutex_, nullptr);
        }
        return *this;
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard() { unlock(); }

    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }

    // Gives the lock up before the end of the scope.
    void unlock() noexcept {
        if (mutex_ == nullptr) return;
        Mutex<T>* mutex = std::exchange(mutex_, nullptr);
        if constexpr (HasReleaseWork<T>) {
            auto after = mutex->value_.take_after_release();
            mutex->core_.release();
            after();
        } else {
            mutex->core_.release();
        }
    }

private:
    friend class Mutex<T>;
    explicit MutexGuard(Mutex<T>& mutex) : mutex_(&mutex) {}
    Mutex<T>* mutex_;
};

// A value behind the mutex; the only access is through a guard.
template <class T>
class Mutex {
public:
    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    boost::asio::awaitable<MutexGuard<T>> lock() {
        co_await core_.acquire();
        co_return MutexGuard<T>(*this);
    }

    // The lock when it is free and nobody waits for it, else none.
    std::optional<MutexGuard<T>> try_lock() {
        if (!core_.try_acquire()) return std::nullopt;
        return MutexGuard<T>(*this);
    }

    // The lock for a blocking-pool thread (see MutexCore::acquire_blocking).
    std::optional<MutexGuard<T>> lock_blocking(BlockingStop& stop, std::size_t max_blocked) {
        if (!core_.acquire_blocking(stop, max_blocked)) return std::nullopt;
        return MutexGuard<T>(*this);
    }

    std::size_t waiting() const { return core_.waiting(); }

private:
    friend class MutexGuard<T>;
    MutexCore core_;
    T value_;
};

}  // namespace ozra::app::runtime
