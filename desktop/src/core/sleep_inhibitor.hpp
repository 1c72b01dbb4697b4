#pragma once
// Keeping the machine awake while a node runs: a source of inhibitor holds
// (logind in the program, a stand-in in tests) and the slot that keeps at
// most one hold, replacing it at each launch and releasing it at each stop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ozra::desktop {

inline constexpr std::string_view INHIBIT_REASON = "ozra node is running";

// Dropping a hold releases it.
class InhibitorHold {
public:
    virtual ~InhibitorHold() = default;
};

class InhibitorSource {
public:
    virtual ~InhibitorSource() = default;
    virtual Result<std::unique_ptr<InhibitorHold>, std::string> acquire(std::string_view why) = 0;
};

class SleepSlot {
public:
    // May be null: then nothing is ever held.
    explicit SleepSlot(InhibitorSource* source) : source_(source) {}

    // Takes a new hold for launch `launch` before the old one is released; a
    // failure prints a line and leaves the old hold in place.
    void keep_awake(std::uint64_t launch = 0);
    void release();
    // Releases the hold unless a launch newer than `launch` took it.
    void release_unless_newer(std::uint64_t launch);
    bool holding() const;

private:
    InhibitorSource* source_;
    mutable std::mutex mutex_;
    std::unique_ptr<InhibitorHold> hold_;
    std::uint64_t hold_launch_ = 0;
};

}  // namespace ozra::desktop
