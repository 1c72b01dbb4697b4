#pragma once
// The update a check found and an install takes: a slot behind a mutex that
// is held only for a take, a replacement or a put-back. A fault while the
// lock is held poisons it; from then on both commands answer
// "updater mutex poisoned" instead of acting on a slot in an unknown state.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "update/minisign.hpp"

namespace ozra::desktop {

inline constexpr std::string_view UPDATER_MUTEX_POISONED = "updater mutex poisoned";

// One newer release as a check found it: its signature file's trusted
// comment has been verified against the update key and names this version.
struct ReleaseUpdate {
    std::string version;
    std::string url;
    MinisignSignature signature;
};

class PendingDesktopUpdate {
public:
    // Runs `f` on the slot under the lock. An exception escaping `f` poisons
    // the lock and goes on to the caller.
    template <class F>
    auto with_slot(F&& f) -> Result<decltype(f(std::declval<std::optional<ReleaseUpdate>&>())), std::string> {
        std::lock_guard lock(mutex_);
        if (poisoned_) return unexpected(std::string(UPDATER_MUTEX_POISONED));
        try {
            if constexpr (std::is_void_v<decltype(f(slot_))>) {
                f(slot_);
                return {};
            } else {
                return f(slot_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    std::optional<ReleaseUpdate> slot_;
};

}  // namespace ozra::desktop
