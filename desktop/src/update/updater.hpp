#pragma once
// The desktop's self-updater: the check that keeps a verified newer release
// and the install that downloads it, stops the node, swaps the programs and
// restarts the application, or puts everything back as it was.

#include <string>

#include "core/update_service.hpp"
#include "update/pending_update.hpp"
#include "update/update_settings.hpp"

namespace ozra::desktop {

// Both commands block their thread for network requests and, in install(),
// for the node's stop: callers run them off the event loop and the runtime's
// worker threads.
class Updater final : public UpdateService {
public:
    // `pending` and `node` belong to the application and outlive the updater.
    Updater(UpdateSettings settings, PendingDesktopUpdate& pending, NodeControl& node);

    DesktopResult<std::optional<std::string>> check() override;
    DesktopResult<bool> install() override;

private:
    // The newer release the endpoint offers, or nullopt when it offers none.
    DesktopResult<std::optional<ReleaseUpdate>> fetch_offer() const;
    DesktopResult<std::string> download(const ReleaseUpdate& update) const;
    DesktopResult<void> install_archive(const ReleaseUpdate& update, const std::string& archive) const;
    // The failure path once the update has been taken: the update back in
    // the slot, the node started again unless the application is quitting.
    DesktopResult<bool> recover(ReleaseUpdate update, std::string error, bool node_stopped);

    UpdateSettings settings_;
    PendingDesktopUpdate& pending_;
    NodeControl& node_;
};

}  // namespace ozra::desktop
