#pragma once
// The node mutex: an asynchronous mutex for state shared between tasks. A
// task that waits for it suspends instead of blocking its runtime thread;
// waiters get the lock strictly in arrival order, the releasing holder hands
// it straight to the oldest one, and a waiting task that is aborted leaves the
// queue at once, so shutdown never hangs behind a long queue.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/wait_list.hpp"

namespace ozra::app::runtime {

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
    void release() noexcept;

    // How many tasks wait for the lock at this moment.
    std::size_t waiting() const;

private:
    mutable std::mutex guard_;
    bool locked_ = false;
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

    std::size_t waiting() const { return core_.waiting(); }

private:
    friend class MutexGuard<T>;
    MutexCore core_;
    T value_;
};

}  // namespace ozra::app::runtime
