#pragma once
// Work that blocks (SQLite, proof of work, key derivation) runs on the
// runtime's blocking pool, never on a runtime thread: `run_blocking(fn)` runs
// fn on a pool thread and resumes the awaiting coroutine with its result or
// its exception.
//
// When the awaiting task is aborted, it resumes at once with
// operation_aborted while fn runs on to its end and its result is dropped;
// fn is therefore moved into the pool and must own everything it uses.
//
// g++ 12 destroys a closure that owns something (a shared_ptr capture) twice
// when the closure is created inside a co_await expression: name it first,
//     auto job = [store, batch] { return store.apply_projection(batch); };
//     co_await run_blocking(std::move(job));

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace ozra::app::runtime {

namespace detail {

class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    virtual void run() noexcept = 0;
};

// Hands the job to the pool of the calling coroutine's runtime and waits for
// it. Throws BlockingJobDropped when the pool shut down before the job ran.
boost::asio::awaitable<void> run_on_blocking_pool(std::unique_ptr<BlockingJob> job);

template <class R>
struct BlockingOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
};

}  // namespace detail

// The blocking job ended without a result: the runtime shut down first.
struct BlockingJobDropped : std::exception {
    const char* what() const noexcept override { return "blocking job dropped before it ran"; }
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    struct Job final : detail::BlockingJob {
        Job(F f, std::shared_ptr<detail::BlockingOutcome<R>> o) : fn(std::move(f)), outcome(std::move(o)) {}
        void run() noexcept override {
            try {
                if constexpr (std::is_void_v<R>)
                    fn();
                else
                    outcome->value.emplace(fn());
            } catch (...) {
                outcome->error = std::current_exception();
            }
        }
        F fn;
        std::shared_ptr<detail::BlockingOutcome<R>> outcome;
    };
    auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
    co_await detail::run_on_blocking_pool(std::make_unique<Job>(std::move(fn), outcome));
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace ozra::app::runtime
