#include "app/runtime/wait_list.hpp"

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ozra::app::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

template <class Handler>
class HandlerWaiter final : public Waiter {
public:
    explicit HandlerWaiter(Handler handler)
        : handler_(std::move(handler)),
          slot_(asio::get_associated_cancellation_slot(handler_)),
          // Tracked work keeps the runtime from running out of work while the
          // coroutine sits in a list that the io_context cannot see.
          executor_(asio::prefer(asio::get_associated_executor(handler_),
                                 asio::execution::outstanding_work.tracked)) {}

    asio::cancellation_slot slot() const { return slot_; }

    void resume(std::unique_ptr<Waiter> self, bool aborted) override {
        auto executor = executor_;
        asio::post(executor, [self = std::move(self), aborted]() mutable {
            auto& waiter = static_cast<HandlerWaiter&>(*self);
            // Cleared on the task's own executor, where cancellation is also
            // emitted, so a late cancellation finds no handler of ours.
            if (waiter.slot_.is_connected()) waiter.slot_.clear();
            Handler handler = std::move(waiter.handler_);
            self.reset();
            handler(aborted ? error_code(asio::error::operation_aborted) : error_code());
        });
    }

private:
    Handler handler_;
    asio::cancellation_slot slot_;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) executor_;
};

// Installed in the waiting task's cancellation slot. It names the waiter by
// number, so a cancellation that arrives after the wake finds nothing.
struct Canceller {
    WaitList* list;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) const {
        if (type != asio::cancellation_type::none) list->cancel(id);
    }
};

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
    while (wake_one()) {
    }
}

void WaitList::cancel(std::uint64_t id) {
    std::lock_guard lock(guard_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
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
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
        [this, &ready](auto handler) {
            using Handler = decltype(handler);
            std::lock_guard lock(guard_);
            auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
            if (ready()) {
                Waiter& w = *waiter;
                w.resume(std::move(waiter), false);
                return;
            }
            auto slot = waiter->slot();
            const std::uint64_t id = push(std::move(waiter));
            if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{this, id});
        },
        asio::use_awaitable);
}

asio::awaitable<void> WaitList::wait_until(std::function<bool()> ready) {
    for (;;) {
        bool held = false;
        co_await wait([&] { return held = ready(); });
        if (held) co_return;
    }
}

}  // namespace ozra::app::runtime::detail
