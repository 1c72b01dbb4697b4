#pragma once
// A broadcast channel with a fixed capacity: every value sent reaches every
// receiver that exists at that moment. Sending never waits; a receiver that
// falls more than `capacity` values behind loses the oldest ones and is told
// how many it lost, then goes on with the oldest value still held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/doorbell.hpp"
#include "app/runtime/wait_list.hpp"

namespace ozra::app::runtime {

// The receiver fell behind and `missed` values were dropped for it.
struct Lagged {
    std::uint64_t missed;
};
// Every sender is gone and the receiver has read everything.
struct Closed {};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}
    struct Slot {
        T value;
        std::size_t unread;  // receivers that still have to read it
    };
    std::mutex guard;
    WaitList waiters{guard};
    Bells bells;
    std::size_t capacity;
    std::deque<Slot> slots;
    std::uint64_t first_seq = 0;  // number of slots.front()
    std::uint64_t next_seq = 0;   // number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;

    // Values every receiver has read are freed at once, so a quiet channel
    // holds nothing.
    void wake() {
        waiters.wake_all();
        bells.ring_all();
    }

    void drop_read() {
        while (!slots.empty() && slots.front().unread == 0) {
            slots.pop_front();
            ++first_seq;
        }
    }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { leave(); }

    // The next value, a Lagged report, or Closed; waits while there is
    // nothing new and a sender remains.
    boost::asio::awaitable<Received<T>> recv() {
        std::optional<Received<T>> out;
        co_await state_->waiters.wait_until([&] {
            auto& s = *state_;
            if (next_ < s.first_seq) {
                out.emplace(Lagged{s.first_seq - next_});
                next_ = s.first_seq;
                return true;
            }
            if (next_ < s.next_seq) {
                auto& slot = s.slots[static_cast<std::size_t>(next_ - s.first_seq)];
                out.emplace(std::in_place_index<0>, slot.value);
                --slot.unread;
                ++next_;
                s.drop_read();
                return true;
            }
            if (s.senders == 0) {
                out.emplace(Closed{});
                return true;
            }
            return false;
        });
        co_return std::move(*out);
    }

    // Whether recv() would complete without waiting.
    bool ready() const {
        std::lock_guard lock(state_->guard);
        return next_ < state_->next_seq || state_->senders == 0;
    }

    // Rings `bell` whenever a value is sent or the last sender goes, from now
    // on and for as long as the bell lives.
    void attach(const std::shared_ptr<Doorbell>& bell) const {
        std::lock_guard lock(state_->guard);
        state_->bells.attach(bell);
    }

private:
    template <class U>
    friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    void leave() noexcept {
        if (!state_) return;
        // Released only after the guard: this may be the last reference.
        const auto state = std::move(state_);
        std::lock_guard lock(state->guard);
        auto& s = *state;
        for (std::uint64_t seq = next_ > s.first_seq ? next_ : s.first_seq; seq < s.next_seq; ++seq)
            --s.slots[static_cast<std::size_t>(seq - s.first_seq)].unread;
        s.drop_read();
        --s.receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_;
};

template <class T>
class BroadcastSender {
public:
    // capacity: how many values a receiver may fall behind; at least 1.
    explicit BroadcastSender(std::size_t capacity)
        : state_(capacity == 0 ? throw std::invalid_argument("broadcast capacity must be positive")
                               : std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->guard);
        ++state_->senders;
    }
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
    ~BroadcastSender() {
        if (!state_) return;
        std::lock_guard lock(state_->guard);
        if (--state_->senders == 0) state_->wake();
    }

    // Hands the value to every current receiver without waiting; returns how
    // many there were (0: the value was dropped).
    std::size_t send(T value) {
        std::lock_guard lock(state_->guard);
        auto& s = *state_;
        if (s.receivers == 0) return 0;
        s.slots.push_back({std::move(value), s.receivers});
        ++s.next_seq;
        if (s.slots.size() > s.capacity) {
            s.slots.pop_front();
            ++s.first_seq;
        }
        s.wake();
        return s.receivers;
    }

    // Whether a value sent now would reach anyone.
    bool has_receivers() const {
        std::lock_guard lock(state_->guard);
        return state_->receivers != 0;
    }

    // A receiver that gets the values sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(state_->guard);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->next_seq);
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace ozra::app::runtime
