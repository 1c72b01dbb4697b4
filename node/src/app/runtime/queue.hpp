#pragma once
// An unbounded multi-producer queue with one consumer: sending never waits,
// the consumer waits while the queue is empty, and learns that the queue is
// finished once every sender is gone and nothing is left.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/wait_list.hpp"

namespace ozra::app::runtime {

namespace detail {
template <class T>
struct QueueState {
    std::mutex guard;
    WaitList waiters{guard};
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue();

template <class T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->guard);
        ++state_->senders;
    }
    QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() {
        if (!state_) return;
        std::lock_guard lock(state_->guard);
        if (--state_->senders == 0) state_->waiters.wake_all();
    }

    // Appends the value; false (and the value dropped) when the receiver is gone.
    bool send(T value) {
        std::lock_guard lock(state_->guard);
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(value));
        state_->waiters.wake_all();
        return true;
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue<T>();
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { leave(); }

    // The oldest value, or nothing once every sender is gone and the queue
    // is empty.
    boost::asio::awaitable<std::optional<T>> recv() {
        std::optional<T> out;
        co_await state_->waiters.wait_until([&] {
            if (!state_->items.empty()) {
                out.emplace(std::move(state_->items.front()));
                state_->items.pop_front();
                return true;
            }
            return state_->senders == 0;
        });
        co_return out;
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue<T>();
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void leave() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->guard);
            state_->receiver_gone = true;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace ozra::app::runtime
