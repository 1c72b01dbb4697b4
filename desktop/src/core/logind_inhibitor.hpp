#pragma once
// logind's Inhibit on the system bus in the role of the idle-sleep assertion.
// The lock is "idle" in "block" mode: it keeps the session's idle action
// (automatic suspend) from firing while the node works, but a suspend the user
// asks for (lid, menu) still happens, as a node is not worth overriding them.

#include "core/sleep_inhibitor.hpp"

namespace ozra::desktop {

class LogindInhibitor final : public InhibitorSource {
public:
    Result<std::unique_ptr<InhibitorHold>, std::string> acquire(std::string_view why) override;
};

}  // namespace ozra::desktop
