#pragma once
// A watch channel: one sender publishes the latest value of something (a
// stop flag, a setting) and any number of receivers look at it or wait until
// it changes. Receivers see only the newest value, never a backlog.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/doorbell.hpp"
#include "app/runtime/wait_list.hpp"

namespace ozra::app::runtime {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex guard;
    WaitList waiters{guard};
    Bells bells;
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    // A copy of the current value; does not count as having seen it.
    T current() const {
        std::lock_guard lock(state_->guard);
        return state_->value;
    }

    // True once the sender is gone.
    bool closed() const {
        std::lock_guard lock(state_->guard);
        return state_->sender_gone;
    }

    // Waits for a value this receiver has not seen yet and marks it seen:
    // true when there is one, false when the sender is gone (dropping the
    // sender counts as the final change). Returns at once when a new value
    // arrived since the last call.
    boost::asio::awaitable<bool> changed() {
        bool fresh = false;
        co_await state_->waiters.wait_until([&] {
            if (state_->version != seen_) {
                seen_ = state_->version;
                fresh = true;
                return true;
            }
            return state_->sender_gone;
        });
        co_return fresh;
    }

    // Rings `bell` whenever the value changes or the sender goes, from now on
    // and for as long as the bell lives.
    void attach(const std::shared_ptr<Doorbell>& bell) const {
        std::lock_guard lock(state_->guard);
        state_->bells.attach(bell);
    }

private:
    template <class U>
    friend class WatchSender;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value and wakes every receiver waiting for a change.
    void send(T value) {
        std::lock_guard lock(state_->guard);
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.wake_all();
        state_->bells.ring_all();
    }

    // A new receiver that counts the current value as seen.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->guard);
        return WatchReceiver<T>(state_, state_->version);
    }

private:
    void close() noexcept {
        if (!state_) return;
        std::lock_guard lock(state_->guard);
        state_->sender_gone = true;
        state_->waiters.wake_all();
        state_->bells.ring_all();
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch channel holding `initial`, with its first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    WatchSender<T> sender(std::move(initial));
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace ozra::app::runtime
