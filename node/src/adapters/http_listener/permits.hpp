#pragma once
// Connection permits of one listener: a counting semaphore that is only ever
// tried, never waited on, so a burst of connections cannot pile up accepted
// sockets beyond the count.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace ozra::adapters::http_listener {

class Permit;

class PermitPool {
public:
    explicit PermitPool(std::size_t count);

    // One permit when one is free; never waits.
    std::optional<Permit> try_take();
    std::size_t free_count() const noexcept;

private:
    struct Counter {
        std::atomic<std::size_t> free;
    };
    std::shared_ptr<Counter> counter_;
    friend class Permit;
};

// Goes back to its pool the moment it is destroyed, in whichever task.
class Permit {
public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

private:
    explicit Permit(std::shared_ptr<PermitPool::Counter> counter) noexcept : counter_(std::move(counter)) {}
    void release() noexcept;
    std::shared_ptr<PermitPool::Counter> counter_;
    friend class PermitPool;
};

}  // namespace ozra::adapters::http_listener
