#pragma once
// The slot of the running node's handle. A launch puts its handle here; the
// stop takes it out and ends the process: SIGTERM, up to 10 s watched in
// 100 ms steps, then SIGKILL. The lock is held for the whole stop.

#include <chrono>
#include <mutex>
#include <optional>

#include "core/child_process.hpp"

namespace ozra::desktop {

inline constexpr std::chrono::seconds STOP_DEADLINE{10};
inline constexpr std::chrono::milliseconds STOP_STEP{100};

class SidecarSlot {
public:
    // Drops a handle still held (its process keeps running).
    void put(ChildHandle handle);
    // True while a handle is held, also after its process ended by itself.
    bool running() const;
    // Ends the held process, if any, and empties the slot.
    void stop();

private:
    mutable std::mutex mutex_;
    std::optional<ChildHandle> handle_;
};

}  // namespace ozra::desktop
