#pragma once
// The blocking pool as a service of the runtime's io_context, so that
// run_blocking finds it from any coroutine's executor. Internal to the
// runtime module; callers use blocking.hpp.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "app/runtime/blocking.hpp"

namespace ozra::app::runtime::detail {

// Threads are started on demand, whenever a job arrives and no thread is
// idle, up to max_threads; they stay until the runtime ends. Long jobs (a
// nonce search) thus never hold up short ones (a store write) below the cap.
class BlockingPool final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit BlockingPool(boost::asio::execution_context& context, std::size_t max_threads = 64);
    ~BlockingPool() override;

    void submit(std::unique_ptr<BlockingJob> job);

private:
    void shutdown() override;
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<BlockingJob>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    bool stopping_ = false;
};

}  // namespace ozra::app::runtime::detail
