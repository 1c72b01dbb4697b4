// bare_launcher_view: the baseline for paint_probe. One GTK window titled
// "ozra" of the desktop's size holding a web view with WebKit's defaults that
// loads the launcher page's own files from a temporary folder; nothing else
// (no node, no bridge, no status-bar icon). Ends on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/launcher_assets.hpp"

namespace {

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    char templ[] = "/tmp/bare-launcher-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    const std::filesystem::path dir = templ;
    for (const char* name : {"index.html", "launcher.css", "launcher.js"}) {
        const auto asset = ozra::desktop::launcher_asset(std::string("/") + name);
        if (!asset) return 1;
        std::ofstream(dir / name, std::ios::binary) << asset->bytes;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "ozra");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    const std::string uri = "file://" + (dir / "index.html").string();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGTERM, quit, nullptr);
    gtk_main();
    std::filesystem::remove_all(dir);
    return 0;
}
