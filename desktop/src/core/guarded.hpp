#pragma once
// A lock whose holder failed half-way leaves the guarded state unknown; the
// desktop then stops with the lock's own message instead of acting on it.

#include <mutex>
#include <utility>

#include "base/fatal.hpp"

namespace ozra::desktop {

template <class F>
decltype(auto) with_lock(std::mutex& mutex, const char* poisoned_message, F&& body) {
    std::lock_guard lock(mutex);
    try {
        return std::forward<F>(body)();
    } catch (...) {
        internal_fault(poisoned_message);
    }
}

}  // namespace ozra::desktop
