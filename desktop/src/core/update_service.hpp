#pragma once
// The seam between the desktop commands / node slot and the self-updater.
// Both the desktop shell and the updater compile against this exact file:
// desktop/src/core/update_service.hpp
#include <optional>
#include <string>

#include "base/result.hpp"

namespace ozra::desktop {

// Errors are plain texts: they reach the page as the command's rejection text.
template <class T>
using DesktopResult = ozra::Result<T, std::string>;

// What the update commands (`check_desktop_update`, `install_desktop_update`) need of the updater.
class UpdateService {
public:
    virtual ~UpdateService() = default;
    // The offered newer version, or nullopt when there is no update (which clears the pending one).
    virtual DesktopResult<std::optional<std::string>> check() = 0;
    // Downloads, verifies, stops the node, installs and arranges the restart; an error leaves the old programs.
    virtual DesktopResult<bool> install() = 0;
};

// What the updater needs of the desktop's node slot and application while installing.
class NodeControl {
public:
    virtual ~NodeControl() = default;
    // Sets the restart flag; false when it was already set ("the node is already restarting").
    virtual bool try_begin_restart() = 0;
    virtual void end_restart() = 0;
    // Stops the node as the quit path does (SIGTERM, 10 s, SIGKILL, inhibitor released).
    virtual DesktopResult<bool> stop_node() = 0;
    // Starts the node again on the saved network (the same path as a normal launch).
    virtual DesktopResult<bool> start_node() = 0;
    virtual bool quitting() const = 0;
    // Ends the application and, once its event loop has ended and the single-instance name is released,
    // executes `program` (the freshly installed ozra-desktop).
    virtual void exit_and_relaunch(std::string program) = 0;
};

}  // namespace ozra::desktop
