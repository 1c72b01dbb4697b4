#pragma once
// The window's icon: the application's icons of the hicolor theme in
// share/ beside the folder of the program (where both the build and an
// install put them), else the icon of that name from the system's theme.

#include <gtk/gtk.h>

#include <string>

namespace ozra::desktop::gtk {

void set_window_icon(GtkWindow* window, const std::string& app_id);

}  // namespace ozra::desktop::gtk
