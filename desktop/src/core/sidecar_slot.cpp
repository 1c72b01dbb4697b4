/*
 * Holds at most one process handle behind a mutex; stop() keeps the mutex while it waits, so put()
 * and running() block until it is done.
 */
#include "core/sidecar_slot.hpp"

#include <signal.h>

#include "core/guarded.hpp"

namespace ozra::desktop {
namespace {
constexpr const char* SLOT_POISONED = "sidecar mutex poisoned";
}

void SidecarSlot::put(ChildHandle handle) {
    // Declared outside the lambda, so a replaced handle is destroyed after the mutex is released.
    std::optional<ChildHandle> old;
    with_lock(mutex_, SLOT_POISONED, [&] {
        old = std::move(handle_);
        handle_.emplace(std::move(handle));
    });
}

bool SidecarSlot::running() const {
    return with_lock(mutex_, SLOT_POISONED, [&] { return handle_.has_value(); });
}

void SidecarSlot::stop() {
    with_lock(mutex_, SLOT_POISONED, [&] {
        // A plain move would leave the optional engaged, and running() would still say true.
        std::optional<ChildHandle> handle = std::exchange(handle_, std::nullopt);
        if (!handle) return;
        if (handle->signal(SIGTERM)) {
            const auto deadline = std::chrono::steady_clock::now() + STOP_DEADLINE;
            for (;;) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) break;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                // With 40 ms left the wait is 40 ms, not the full step.
                if (handle->wait_ended(std::min(left, STOP_STEP))) return;
            }
        }
        // Refused SIGTERM (or one already reaped, where this is refused too) or past the deadline.
        handle->signal(SIGKILL);
    });
}

}  // namespace ozra::desktop
