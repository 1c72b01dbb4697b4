/*
 * Runs coroutines on one io_context shared by a fixed set of threads. The constructor starts the
 * threads, and spawn and block_on hand them work. Destruction ends their loops and joins them
 * before the context goes.
 */
#include "app/runtime/runtime.hpp"

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "app/runtime/blocking_pool.hpp"

namespace ozra::app::runtime {

namespace asio = boost::asio;

struct Runtime::Impl {
    Impl(std::size_t thread_count, std::size_t blocking_threads)
        : context(static_cast<int>(thread_count)), work(asio::make_work_guard(context)) {
        // Registered before the first thread starts, so no task can run without the pool.
        asio::make_service<detail::BlockingPool>(context, blocking_threads);
        threads.reserve(thread_count);
        for (std::size_t i = 0; i < thread_count; ++i) threads.emplace_back([this] { context.run(); });
    }
    // stop() makes run() return even with tasks suspended; their frames go with the context, which
    // is declared first and so destroyed last.
    ~Impl() {
        work.reset();
        context.stop();
        for (auto& thread : threads) thread.join();
    }
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads, blocking_threads)) {}

Runtime::~Runtime() = default;

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

TaskHandle Runtime::spawn(asio::awaitable<void> task) const { return runtime::spawn(executor(), std::move(task)); }

void Runtime::block_on(asio::awaitable<void> task) {
    std::promise<void> done;
    // Taken before the promise moves into the completion handler.
    auto finished = done.get_future();
    // A strand keeps the task's steps from overlapping on several threads.
    asio::co_spawn(asio::make_strand(impl_->context), std::move(task),
                   [done = std::move(done)](std::exception_ptr error) mutable {
        if (error)
            done.set_exception(error);
        else
            done.set_value();
    });
    finished.get();
}

}  // namespace ozra::app::runtime
