/*
 * Hands out permits from an atomic count that the pool and its permits share, so a permit may
 * outlive its pool and still be returned.
 */
#include "adapters/http_listener/permits.hpp"

namespace ozra::adapters::http_listener {

PermitPool::PermitPool(std::size_t count) : counter_(std::make_shared<Counter>()) {
    counter_->free.store(count);
}

std::optional<Permit> PermitPool::try_take() {
    std::size_t free = counter_->free.load();
    while (free > 0) {
        // A failed exchange reloads free, so the loop tests for zero again and the count cannot
        // wrap below it.
        if (counter_->free.compare_exchange_weak(free, free - 1)) {
            return Permit(counter_);
        }
    }
    return std::nullopt;
}

std::size_t PermitPool::free_count() const noexcept { return counter_->free.load(); }

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        counter_ = std::move(other.counter_);
    }
    return *this;
}

Permit::~Permit() { release(); }

void Permit::release() noexcept {
    // A moved-from permit holds no counter and gives nothing back.
    if (counter_) {
        counter_->free.fetch_add(1);
        counter_.reset();
    }
}

}  // namespace ozra::adapters::http_listener
