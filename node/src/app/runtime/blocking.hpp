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

// What the pool thread and the awaiting coroutine share about one job.
struct JobWait;

// Hands the job to the pool of the calling coroutine's runtime.
boost::asio::awaitable<std::shared_ptr<JobWait>> start_on_blocking_pool(std::unique_ptr<BlockingJob> job);

// Waits for a job handed to the pool. Throws BlockingJobDropped when the pool
// shut down before the job ran.
boost::asio::awaitable<void> wait_for_job(std::shared_ptr<JobWait> wait);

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

// A job running on the blocking pool, handed over by start_blocking, whose
// end the task awaits later: the task can do other work in between, and the
// job runs to its end even when nobody awaits it.
template <class R>
class StartedJob {
public:
    StartedJob(std::shared_ptr<detail::JobWait> wait, std::shared_ptr<detail::BlockingOutcome<R>> outcome)
        : wait_(std::move(wait)), outcome_(std::move(outcome)) {}

    // The job's result or its exception; awaited once.
    boost::asio::awaitable<R> result() {
        co_await detail::wait_for_job(wait_);
        if (outcome_->error) std::rethrow_exception(outcome_->error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*outcome_->value);
    }

private:
    std::shared_ptr<detail::JobWait> wait_;
    std::shared_ptr<detail::BlockingOutcome<R>> outcome_;
};

template <class F>
boost::asio::awaitable<StartedJob<std::invoke_result_t<F&>>> start_blocking(F fn) {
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
    auto wait = co_await detail::start_on_blocking_pool(std::make_unique<Job>(std::move(fn), outcome));
    co_return StartedJob<R>(std::move(wait), std::move(outcome));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    StartedJob<std::invoke_result_t<F&>> started = co_await start_blocking(std::move(fn));
    co_return co_await started.result();
}

}  // namespace ozra::app::runtime
