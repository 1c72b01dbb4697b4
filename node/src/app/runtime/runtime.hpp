#pragma once
// The node's asynchronous runtime: one io_context run by a fixed set of
// threads, plus the blocking pool (see blocking.hpp) as its service.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/runtime/task.hpp"

namespace ozra::app::runtime {

class Runtime {
public:
    // Starts `threads` runtime threads (at least 1); the blocking pool grows
    // to at most `blocking_threads`.
    explicit Runtime(std::size_t threads, std::size_t blocking_threads = 64);
    // Stops the runtime: tasks still suspended are dropped, the blocking pool
    // finishes its jobs, and every thread is joined.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() const;

    TaskHandle spawn(boost::asio::awaitable<void> task) const;

    // Runs `task` on the runtime and blocks the calling thread (which must
    // not be a runtime thread) until it ends; rethrows its exception.
    void block_on(boost::asio::awaitable<void> task);

    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        std::optional<T> out;
        block_on([](boost::asio::awaitable<T> inner, std::optional<T>& result) -> boost::asio::awaitable<void> {
            result.emplace(co_await std::move(inner));
        }(std::move(task), out));
        return std::move(*out);
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ozra::app::runtime
