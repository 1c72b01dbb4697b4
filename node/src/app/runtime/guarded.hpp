#pragma once
// A value tied to the blocking lock that guards it, for state that threads
// share outside the node mutex: the only way to the value is a call that
// holds the lock for exactly as long as the given function runs. Meant for
// short copies and updates, never across a wait.

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace ozra::app::runtime {

template <class T, class Lock = std::mutex>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `change` on the value under the exclusive lock.
    template <class F>
    decltype(auto) with(F&& change) {
        std::lock_guard hold(lock_);
        return std::forward<F>(change)(value_);
    }

    // Runs `look` on the value under the shared lock where the lock has one.
    template <class F>
    decltype(auto) read(F&& look) const {
        if constexpr (std::is_same_v<Lock, std::shared_mutex>) {
            std::shared_lock hold(lock_);
            return std::forward<F>(look)(static_cast<const T&>(value_));
        } else {
            std::lock_guard hold(lock_);
            return std::forward<F>(look)(static_cast<const T&>(value_));
        }
    }

    // A copy taken under the lock.
    T get() const {
        return read([](const T& value) { return value; });
    }

    void set(T value) {
        with([&](T& held) { held = std::move(value); });
    }

private:
    mutable Lock lock_;
    T value_;
};

}  // namespace ozra::app::runtime
