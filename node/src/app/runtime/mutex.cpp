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

std::size_t MutexCore::waiting() const {
    std::lock_guard lock(guard_);
    return waiters_.size();
}

}  // namespace ozra::app::runtime
