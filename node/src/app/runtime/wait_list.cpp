/*
 * Suspends coroutines in a FIFO list and takes each out by a wake or a cancellation. Both remove
 * the entry under the guard before resuming it, so only one of them gets the waiter. Resuming
 * merely posts.
 */
#include "app/runtime/wait_list.hpp"

#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ozra::app::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

[[noreturn]] void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

std::uint64_t WaitList::push(std::unique_ptr<Waiter> waiter) {
    const std::uint64_t id = next_id_++;
    waiters_.push_back(Entry{id, std::move(waiter)});
    return id;
}

bool WaitList::wake_one() {
    if (waiters_.empty()) return false;
    auto waiter = std::move(waiters_.front().waiter);
    waiters_.pop_front();
    Waiter& w = *waiter;
    w.resume(std::move(waiter), false);
    return true;
}

void WaitList::wake_all() {
    // Ends because a woken coroutine needs the guard, held here, to queue again.
    while (wake_one()) {
    }
}

void WaitList::cancel(std::uint64_t id) {
    std::lock_guard lock(guard_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        // Numbers are not reused, so one already woken matches nothing.
        if (it->id != id) continue;
        auto waiter = std::move(it->waiter);
        waiters_.erase(it);
        Waiter& w = *waiter;
        w.resume(std::move(waiter), true);
        return;
    }
}

asio::awaitable<void> WaitList::wait(std::function<bool()> ready) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
    {
        std::lock_guard lock(guard_);
        if (ready()) co_return;
    }
    // Checks `ready` again under the guard, since the state may have changed after the unlock
    // above.
    co_await async_wait(std::move(ready), asio::use_awaitable);
}

asio::awaitable<void> WaitList::wait_until(std::function<bool()> ready) {
    for (;;) {
        bool held = false;
        // A wake returns with `held` still false from the last check, so the loop tries again;
        // once `ready` claims something, it is not called again.
        co_await wait([&] { return held = ready(); });
        if (held) co_return;
    }
}

}  // namespace ozra::app::runtime::detail
