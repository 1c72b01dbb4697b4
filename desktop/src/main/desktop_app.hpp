#pragma once
// The desktop application on GTK: one instance per session, the window
// "main" with its web view, the status-bar menu, the quit shortcut and Unix
// signals, all wired to the node, the commands and the exit rules of the core.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.hpp"
#include "core/desktop.hpp"
#include "core/quit_control.hpp"
#include "core/sleep_inhibitor.hpp"
#include "core/update_service.hpp"

namespace ozra::desktop::gtk {

inline constexpr int WINDOW_WIDTH = 1180;
inline constexpr int WINDOW_HEIGHT = 820;
inline constexpr int WINDOW_MIN_WIDTH = 860;
inline constexpr int WINDOW_MIN_HEIGHT = 640;
inline constexpr const char* WINDOW_TITLE = "ozra";

struct DesktopAppOptions {
    std::string app_id;
    std::filesystem::path sidecar_program;
    std::string mainnet_peers;
    // Null: the machine may sleep while the node runs.
    std::unique_ptr<InhibitorSource> inhibitor;
    // Makes the updater over the desktop's node control; unset: no updater.
    std::function<std::unique_ptr<UpdateService>(NodeControl&)> make_updater;
    // Sees every process event of every node launch; unset: nothing watches.
    std::function<void(std::uint64_t generation, const LaunchEvent& event)> event_watcher;
};

class DesktopApp {
public:
    explicit DesktopApp(DesktopAppOptions options);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Runs the event loop; the exit status, after the node has been stopped.
    int run(int argc, char** argv);
    // The program to execute once run() has returned (an installed update), if any.
    const std::optional<std::string>& relaunch_program() const { return relaunch_program_; }

    GtkApplication* application() const { return app_; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    Desktop& desktop() { return *desktop_; }

    // Shows, un-minimises and focuses the window.
    void show_main_window();
    // An exit request from any thread (Quit, a signal, the quit thread, the updater).
    void request_exit(int code);

private:
    static void on_activate(GtkApplication* app, gpointer self);
    void activate();
    void build_window();
    void build_tray();
    void exit_on_main(int code);

    DesktopAppOptions options_;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    GObject* indicator_ = nullptr;
    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<UpdateService> updater_;
    std::unique_ptr<Commands> commands_;
    std::unique_ptr<QuitControl> quit_;
    std::optional<std::string> relaunch_program_;
    int exit_code_ = 0;
    bool held_ = false;
    std::vector<guint> signal_sources_;
    // Work handed to the main loop checks this before it touches the application.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ozra::desktop::gtk
