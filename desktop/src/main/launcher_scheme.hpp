#pragma once
// Serves the launcher page from memory on its own scheme, with its own
// content-security policy, to the web views of one web context.

#include <webkit2/webkit2.h>

namespace ozra::desktop::gtk {

void register_launcher_scheme(WebKitWebContext* context);

}  // namespace ozra::desktop::gtk
