#pragma once
// The page side of the desktop commands: a user script that defines
// `window.ozraDesktop` (invoke and open) in the top frame of the launcher and
// the node's page only, and the script message handler that checks the
// calling page and hands the call to the commands.

#include <webkit2/webkit2.h>

#include "core/commands.hpp"

namespace ozra::desktop::gtk {

inline constexpr const char* BRIDGE_HANDLER = "ozraDesktop";

// Installs the user script and the handler on the view's content manager.
// `commands` must outlive the view's signal handlers.
void install_bridge(WebKitWebView* view, WebKitUserContentManager* manager, Commands& commands);

}  // namespace ozra::desktop::gtk
