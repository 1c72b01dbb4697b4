/*
 * Loads the application's PNG icons in five sizes from the icon folder beside the program's own,
 * skipping sizes that fail to load. If none loads, the window gets an icon by name instead.
 */
#include "main/window_icon.hpp"

#include "core/executable_dir.hpp"

namespace ozra::desktop::gtk {

void set_window_icon(GtkWindow* window, const std::string& app_id) {
    GList* icons = nullptr;
    if (const auto dir = own_program_dir()) {
        const auto theme = dir->parent_path() / "share" / "icons" / "hicolor";
        // Window managers pick among these; the largest sizes would only swell the window's property.
        for (const int size : {32, 48, 64, 128, 256}) {
            const std::string name = std::to_string(size) + "x" + std::to_string(size);
            const auto file = theme / name / "apps" / (app_id + ".png");
            if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, icon);
        }
    }
    if (icons) {
        gtk_window_set_icon_list(window, icons);
        // GTK keeps its own references, so the list and this function's references are released
        // here.
        g_list_free_full(icons, g_object_unref);
    } else {
        gtk_window_set_icon_name(window, app_id.c_str());
    }
}

}  // namespace ozra::desktop::gtk
