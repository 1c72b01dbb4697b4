#pragma once
// The page side of the desktop commands: a user script that defines
// `window.ozraDesktop` (invoke and open) in the top frame of the launcher and
// the node's page only, its partner in a script world of its own that alone
// reaches the script message handler, and the handler, which checks the
// calling page and hands the call to the commands.

#include <webkit2/webkit2.h>

#include "core/commands.hpp"

namespace ozra::desktop::gtk {

inline constexpr const char* BRIDGE_HANDLER = "ozraDesktop";
// The handler lives in a script world of its own, where only the bridge's
// script runs, and only in top frames: no frame and no page script can post to it.
inline constexpr const char* BRIDGE_WORLD = "ozra-desktop-bridge";

// Installs the user script and the handler on the view's content manager.
// `commands` must outlive the view's signal handlers.
void install_bridge(WebKitWebView* view, WebKitUserContentManager* manager, Commands& commands);

}  // namespace ozra::desktop::gtk
