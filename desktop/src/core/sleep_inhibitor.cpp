/*
 * Keeps one inhibitor hold together with the number of the launch that took it, and destroys
 * replaced or released holds after the mutex is let go.
 */
#include "core/sleep_inhibitor.hpp"

#include "base/line_writer.hpp"
#include "core/guarded.hpp"

namespace ozra::desktop {
namespace {
constexpr const char* INHIBITOR_POISONED = "sleep inhibitor mutex poisoned";
}

void SleepSlot::keep_awake(std::uint64_t launch) {
    if (!source_) return;
    // Acquired before locking, so a slow source does not block release() or holding().
    auto hold = source_->acquire(INHIBIT_REASON);
    if (!hold) {
        print_error_line("ozra desktop could not prevent system sleep: " + hold.error());
        return;
    }
    std::unique_ptr<InhibitorHold> old;
    with_lock(mutex_, INHIBITOR_POISONED, [&] {
        old = std::move(hold_);
        hold_ = std::move(*hold);
        hold_launch_ = launch;
    });
}

void SleepSlot::release() {
    std::unique_ptr<InhibitorHold> old;
    with_lock(mutex_, INHIBITOR_POISONED, [&] { old = std::move(hold_); });
}

void SleepSlot::release_unless_newer(std::uint64_t launch) {
    std::unique_ptr<InhibitorHold> old;
    with_lock(mutex_, INHIBITOR_POISONED, [&] {
        // A hold taken by launch 5 survives a call with 4 and is dropped by a call with 5.
        if (hold_launch_ <= launch) old = std::move(hold_);
    });
}

bool SleepSlot::holding() const {
    return with_lock(mutex_, INHIBITOR_POISONED, [&] { return hold_ != nullptr; });
}

}  // namespace ozra::desktop
