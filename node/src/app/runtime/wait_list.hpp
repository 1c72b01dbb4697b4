#pragma once
// The one suspension mechanism behind the node mutex, the channels, task joins
// and blocking-pool waits: a FIFO list of suspended coroutines, each woken
// exactly once, either by its owner or by the cancellation of its task.
//
// The owner (a mutex or a channel) keeps its state under a std::mutex of its
// own, the guard, and calls the wake functions while holding it; a waiter is
// resumed through its coroutine's executor, never inline.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace ozra::app::runtime::detail {

// A suspended operation; the concrete type knows how to resume its coroutine.
class Waiter {
public:
    virtual ~Waiter() = default;
    // Resumes the coroutine on its executor: normally, or with
    // operation_aborted when `aborted` is set. Consumes the waiter.
    virtual void resume(std::unique_ptr<Waiter> self, bool aborted) = 0;
};

class WaitList;

// How a waiter's cancellation handler reaches its list. The wake cuts it
// before the waiter's handler runs, so a cancellation emitted later finds
// nothing. The slot itself is left to its owner: a slot is not safe to touch
// from two threads, and the owner emits on its own thread while the waiter
// may be resumed on another (an operation of a parallel group carries no
// executor of its own, so it is resumed on the system executor).
struct CancelLink {
    std::mutex mutex;
    WaitList* list = nullptr;  // null once the waiter was resumed
    std::uint64_t id = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
public:
    HandlerWaiter(Handler handler, std::shared_ptr<CancelLink> link)
        : handler_(std::move(handler)),
          link_(std::move(link)),
          // Tracked work keeps the runtime from running out of work while the
          // waiter sits in a list that the io_context cannot see.
          executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                        boost::asio::execution::outstanding_work.tracked)) {}

    void resume(std::unique_ptr<Waiter> self, bool aborted) override {
        auto executor = executor_;
        boost::asio::post(executor, [self = std::move(self), aborted]() mutable {
            auto& waiter = static_cast<HandlerWaiter&>(*self);
            if (waiter.link_) {
                // Waits for a cancellation that is reaching the list right now:
                // once the handler ran, the list may be gone.
                std::lock_guard lock(waiter.link_->mutex);
                waiter.link_->list = nullptr;
            }
            Handler handler = std::move(waiter.handler_);
            self.reset();
            handler(aborted ? boost::system::error_code(boost::asio::error::operation_aborted)
                            : boost::system::error_code());
        });
    }

private:
    Handler handler_;
    std::shared_ptr<CancelLink> link_;
    // A copy: when the executor already tracks work, prefer() is the identity
    // and its type a reference to the constructor's temporary.
    std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                              boost::asio::execution::outstanding_work.tracked))>
        executor_;
};

class WaitList {
public:
    explicit WaitList(std::mutex& guard) : guard_(guard) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Suspends the calling coroutine until it is woken. `ready` runs under the
    // guard and may claim what it found (the mutex claims the lock): when it
    // returns true the call does not suspend. Every call is a cancellation
    // point: a task cancelled before or while it waits gets operation_aborted,
    // and a cancelled waiter leaves the list without consuming a wake.
    boost::asio::awaitable<void> wait(std::function<bool()> ready);

    // Waits until `ready` holds, checking it again after every wake: the form
    // for channels, where a wake means "look again".
    boost::asio::awaitable<void> wait_until(std::function<bool()> ready);

    // The same wait as an asynchronous operation for any completion token; it
    // completes with operation_aborted when cancelled through its slot.
    template <class Token>
    auto async_wait(std::function<bool()> ready, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler, std::function<bool()> ready) {
                using Handler = decltype(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto link = slot.is_connected() ? std::make_shared<CancelLink>() : nullptr;
                std::lock_guard lock(guard_);
                auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler), link);
                if (ready()) {
                    Waiter& w = *waiter;
                    w.resume(std::move(waiter), false);
                    return;
                }
                const std::uint64_t id = push(std::move(waiter));
                if (link) {
                    // Seen by the wake through the guard; nobody else has it yet.
                    link->list = this;
                    link->id = id;
                    slot.template emplace<Canceller>(Canceller{std::move(link)});
                }
            },
            token, std::move(ready));
    }

    // With the guard held: wake the oldest waiter (false when there is none),
    // or every waiter.
    bool wake_one();
    void wake_all();
    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

    // The cancellation path (called without the guard): removes the waiter
    // with this number if it still waits and resumes it with operation_aborted.
    void cancel(std::uint64_t id);

    // Used by the suspension itself, with the guard held.
    std::uint64_t push(std::unique_ptr<Waiter> waiter);

private:
    // Installed in the waiter's cancellation slot, where it stays until the
    // slot's owner replaces it. It names the waiter by number, so a
    // cancellation that comes between the wake and the cut finds nothing.
    struct Canceller {
        std::shared_ptr<CancelLink> link;
        void operator()(boost::asio::cancellation_type type) const {
            if (type == boost::asio::cancellation_type::none) return;
            std::lock_guard lock(link->mutex);
            if (link->list) link->list->cancel(link->id);
        }
    };

    struct Entry {
        std::uint64_t id;
        std::unique_ptr<Waiter> waiter;
    };
    std::mutex& guard_;
    std::deque<Entry> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace ozra::app::runtime::detail
