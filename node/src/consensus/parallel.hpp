#pragma once
// Independent pieces of one computation spread over scoped threads. The
// caller runs on a blocking thread (never a runtime thread); the threads live
// only for the call.

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ozra::consensus {

// Calls work(i) once for every i below count, on up to `workers` threads of
// which the calling thread is one, each taking the next piece as it finishes
// one; returns when every call has ended. A thread that cannot be started
// leaves its share to the others. The first exception of a call is thrown
// once all have ended; pieces not yet taken are then skipped.
template <class F>
void run_on_workers(std::size_t count, std::size_t workers, F&& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto drain = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                work(i);
            } catch (...) {
                const std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(workers);
        const std::size_t wanted = workers < count ? workers : count;
        for (std::size_t k = 1; k < wanted; ++k) {
            try {
                helpers.emplace_back(drain);
            } catch (const std::system_error&) {
                break;
            }
        }
        drain();
    }  // the helpers have ended here
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ozra::consensus
