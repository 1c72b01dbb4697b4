#include "app/runtime/mutex.hpp"

namespace ozra::app::runtime {

boost::asio::awaitable<void> MutexCore::acquire() {
    // Only a free lock with nobody queued is taken directly; otherwise the
    // caller queues, and a release hands the lock over without freeing it,
    // so a newcomer can never overtake a waiter.
    co_await waiters_.wait([this] {
        if (locked_ || !waiters_.empty()) return false;
        locked_ = true;
        return true;
    });
}

bool MutexCore::try_acquire() {
    std::lock_guard lock(guard_);
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
}

void MutexCore::release() noexcept {
    std::lock_guard lock(guard_);
    if (!waiters_.wake_one()) locked_ = false;
}

namespace {

using detail::BlockingWaitState;

// A thread blocked in acquire_blocking, as one entry of the waiters' queue:
// woken with the lock handed over, or by its stop without it.
class ThreadWaiter final : public detail::Waiter {
public:
    explicit ThreadWaiter(std::shared_ptr<BlockingWaitState> state) : state_(std::move(state)) {}
    void resume(std::unique_ptr<Waiter> self, bool aborted) override {
        const auto state = std::move(state_);
        self.reset();
        std::lock_guard lock(state->mutex);
        state->list = nullptr;
        state->outcome = aborted ? BlockingWaitState::Outcome::aborted : BlockingWaitState::Outcome::granted;
        state->changed.notify_all();
    }

private:
    std::shared_ptr<BlockingWaitState> state_;
};

}  // namespace

void BlockingStop::request() {
    detail::WaitList* list = nullptr;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        list = state_->list;
        id = state_->id;
    }
    // Taking the list's guard after our own keeps one lock order with the
    // wake, which takes the guard first; a wait that was granted meanwhile
    // is no longer in the list and the cancel finds nothing.
    if (list) list->cancel(id);
}

bool BlockingStop::requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

bool MutexCore::acquire_blocking(BlockingStop& stop, std::size_t max_blocked) {
    const std::shared_ptr<BlockingWaitState> state = stop.state_;
    {
        std::lock_guard lock(guard_);
        std::lock_guard own(state->mutex);
        if (state->stopped) return false;
        if (!locked_ && waiters_.empty()) {
            locked_ = true;
            return true;
        }
        if (blocked_ >= max_blocked) return false;
        ++blocked_;
        state->outcome = BlockingWaitState::Outcome::waiting;
        state->id = waiters_.push(std::make_unique<ThreadWaiter>(state));
        state->list = &waiters_;
    }
    bool granted = false;
    {
        std::unique_lock own(state->mutex);
        state->changed.wait(own, [&] { return state->outcome != BlockingWaitState::Outcome::waiting; });
        granted = state->outcome == BlockingWaitState::Outcome::granted;
    }
    std::lock_guard lock(guard_);
    --blocked_;
    return granted;
}

std::size_t MutexCore::waiting() const {
    std::lock_guard lock(guard_);
    return waiters_.size();
}

}  // namespace ozra::app::runtime
