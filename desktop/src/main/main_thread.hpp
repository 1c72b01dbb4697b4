#pragma once
// Hands work from any thread to the GTK main loop, the only thread that may
// touch the window, the web view or a bridge reply.

#include <functional>

namespace ozra::desktop::gtk {

void run_on_main(std::function<void()> work);

}  // namespace ozra::desktop::gtk
