#include "app/runtime/blocking_pool.hpp"

#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime/wait_list.hpp"

namespace ozra::app::runtime::detail {

namespace asio = boost::asio;

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t max_threads)
    : asio::execution_context::service(context), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropping the job reports it as dropped
    jobs_.push_back(std::move(job));
    // Jobs already queued but not yet picked up count against the idle
    // threads, so a burst of jobs starts enough threads.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
    wake_.notify_one();
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!stopping_ && jobs_.empty()) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        if (jobs_.empty()) return;  // stopping, and nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    std::deque<std::unique_ptr<BlockingJob>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    // Running jobs finish (a store write is never cut off); queued jobs are
    // still run by the threads on their way out.
    for (auto& thread : threads) thread.join();
    {
        std::lock_guard lock(mutex_);
        dropped.swap(jobs_);
    }
}

struct JobWait {
    std::mutex guard;
    WaitList waiters{guard};
    bool finished = false;
    bool ran = false;
};

namespace {

// Wraps the caller's job: reports its end, or its destruction without
// having run, to the awaiting coroutine.
class ReportingJob final : public BlockingJob {
public:
    ReportingJob(std::unique_ptr<BlockingJob> job, std::shared_ptr<JobWait> wait)
        : job_(std::move(job)), wait_(std::move(wait)) {}
    ~ReportingJob() override {
        job_.reset();
        finish(false);
    }
    void run() noexcept override {
        job_->run();
        // The caller's job (with whatever it captured) is gone before the
        // coroutine resumes.
        job_.reset();
        finish(true);
    }

private:
    void finish(bool ran) noexcept {
        std::lock_guard lock(wait_->guard);
        if (wait_->finished) return;
        wait_->finished = true;
        wait_->ran = ran;
        wait_->waiters.wake_all();
    }
    std::unique_ptr<BlockingJob> job_;
    std::shared_ptr<JobWait> wait_;
};

}  // namespace

asio::awaitable<std::shared_ptr<JobWait>> start_on_blocking_pool(std::unique_ptr<BlockingJob> job) {
    auto executor = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
    auto wait = std::make_shared<JobWait>();
    pool.submit(std::make_unique<ReportingJob>(std::move(job), wait));
    co_return wait;
}

asio::awaitable<void> wait_for_job(std::shared_ptr<JobWait> wait) {
    co_await wait->waiters.wait_until([&] { return wait->finished; });
    if (!wait->ran) throw BlockingJobDropped();
}

}  // namespace ozra::app::runtime::detail
