/*
 * Runs the GTK application around one web view, the tray menu and the desktop core. The first
 * activation builds the window and the tray and then starts the node; later ones only bring the
 * window forward. Exit requests from signals, menus and the shortcut are passed to the main
 * thread, where QuitControl either lets them go on or holds them back until the node has stopped.
 * Callbacks that may run late carry a shared alive flag, which is checked on the main thread
 * before the object is touched.
 */
#include "main/desktop_app.hpp"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>

#include "base/line_writer.hpp"
#include "core/bridge_policy.hpp"
#include "core/desktop_files.hpp"
#include "main/bridge.hpp"
#include "main/launcher_scheme.hpp"
#include "main/main_thread.hpp"

namespace ozra::desktop::gtk {
namespace {

constexpr const char* TRAY_TOOLTIP = "ozra \u2014 node running";
constexpr const char* TRAY_ICON = "ozra-tray";
// The product mark for the status bar, one colour as panels expect.
constexpr const char* TRAY_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 48 48">)"
    R"(<circle cx="24" cy="24" r="18" fill="none" stroke="#dcdcdc" stroke-width="5"/>)"
    R"(<path d="M10 25h8l3-7 6 14 3-7h8" fill="none" stroke="#dcdcdc" stroke-width="3.5" )"
    R"(stroke-linecap="round" stroke-linejoin="round"/></svg>)";

// The error's text is dropped; the caller learns only whether the launch worked.
bool open_with_system(const std::string& uri) {
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return opened;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    // A new-window decision is a navigation policy decision as well, so this cast holds for both
    // types let through above.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    const bool clicked = webkit_navigation_action_is_user_gesture(action) ||
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    Navigation verdict = navigation_for(uri);
    // Links that ask for a new window never open one inside the desktop.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == Navigation::allow) {
        verdict = may_open_externally(uri) ? Navigation::open_externally : Navigation::block;
    }
    if (verdict == Navigation::allow) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // An external address without a user gesture or link click is ignored and opens nothing.
    if (verdict == Navigation::open_externally && clicked) open_with_system(uri);
    return TRUE;
}

gboolean hide_instead_of_close(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    // TRUE stops GTK's default handling, which would destroy the window and the page in it.
    return TRUE;
}

gboolean on_unix_signal(gpointer self) {
    static_cast<DesktopApp*>(self)->request_exit(0);
    // GLib calls this from the main loop, not from the signal handler itself, so ordinary code may
    // run here. The source stays installed: a repeated signal is handled too, and the destructor
    // still has a source to remove.
    return G_SOURCE_CONTINUE;
}

void title_when_hosted(AppIndicator* indicator, gboolean connected, gpointer) {
    if (connected) app_indicator_set_title(indicator, TRAY_TOOLTIP);
}

// Shortcuts need the display, which is open only from start-up on.
void set_quit_shortcut(GtkApplication* app, gpointer) {
    const char* quit_keys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
}

// The file name has to match TRAY_ICON, as the indicator looks the icon up by that name in the
// returned directory.
std::string write_tray_icon(const std::string& app_id) {
    const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / app_id;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::ofstream out(dir / (std::string(TRAY_ICON) + ".svg"), std::ios::binary | std::ios::trunc);
    out << TRAY_SVG;
    // A failure is only printed; the directory is returned either way and start-up goes on.
    if (error || !out) print_error_line("ozra desktop could not draw its status-bar icon in " + dir.string());
    return dir.string();
}

}  // namespace

DesktopApp::DesktopApp(DesktopAppOptions options) : options_(std::move(options)) {
    DesktopConfig config;
    config.sidecar_program = options_.sidecar_program;
    config.find_data_dir = [id = options_.app_id] { return desktop_data_dir(id); };
    config.mainnet_peers = options_.mainnet_peers;
    // A bare pointer: options_ keeps the inhibitor, so it must outlive desktop_.
    config.inhibitor = options_.inhibitor.get();
    config.event_watcher = options_.event_watcher;
    // Created first, since the updater, the commands and the quit control are each given a
    // reference to it.
    desktop_ = std::make_unique<Desktop>(std::move(config));
    if (options_.make_updater) updater_ = options_.make_updater(*desktop_);
    commands_ = std::make_unique<Commands>(*desktop_, updater_.get(), open_with_system);
    quit_ = std::make_unique<QuitControl>(
        *desktop_, [this] { if (window_) gtk_widget_hide(GTK_WIDGET(window_)); },
        [this](int code) { request_exit(code); });

    desktop_->set_launcher_navigation([this, alive = alive_]() -> Result<void, std::string> {
        // Shared with the queued task, so the promise still exists if that task runs after the
        // wait below has given up.
        auto done = std::make_shared<std::promise<void>>();
        run_on_main([this, alive, done] {
            // The promise is fulfilled even when the application or the view is gone, so the
            // waiter does not sit out the full 60 seconds.
            if (*alive && view_) {
                const std::string launcher(LAUNCHER_URL);
                webkit_web_view_load_uri(view_, launcher.c_str());
            }
            done->set_value();
        });
        if (done->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return unexpected(std::string("the window did not take the launcher page"));
        }
        // Success means that the load was requested on the main thread, not that the page has
        // finished loading.
        return {};
    });
    desktop_->set_relauncher([this, alive = alive_](std::string program) {
        run_on_main([this, alive, program = std::move(program)] {
            if (!*alive) return;
            relaunch_program_ = program;
            // With this code exit_requested stops the node on the spot and answers true, so the
            // restart is not held back.
            exit_on_main(RESTART_EXIT_CODE);
        });
    });

    // A node that ended by itself leaves its page dead: the launcher shows why.
    desktop_->set_node_end_notice([this, alive = alive_](std::uint64_t generation) {
        run_on_main([this, alive, generation] {
            // A notice for generation 3 that runs after launch 4 has begun is dropped; it would
            // otherwise replace the page of the newer node.
            if (!*alive || !view_ || desktop_->launch_state().generation != generation) return;
            const char* shown = webkit_web_view_get_uri(view_);
            // The launcher is already showing, so it is not loaded a second time.
            if (shown && std::string_view(shown).starts_with(LAUNCHER_PREFIX)) return;
            const std::string launcher(LAUNCHER_URL);
            webkit_web_view_load_uri(view_, launcher.c_str());
        });
    });

    app_ = gtk_application_new(options_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);

    GSimpleAction* show = g_simple_action_new("show", nullptr);
    // The plus turns the lambda into the plain function pointer that G_CALLBACK can cast, and the
    // swapped connection passes `this` as its first argument.
    g_signal_connect_swapped(show, "activate", G_CALLBACK(+[](DesktopApp* self) { self->show_main_window(); }), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show));
    // The action map keeps a reference of its own, so the local one is given up.
    g_object_unref(show);
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](DesktopApp* self) { self->request_exit(0); }), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
    g_object_unref(quit);
    g_signal_connect(app_, "startup", G_CALLBACK(set_quit_shortcut), nullptr);

    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        signal_sources_.push_back(g_unix_signal_add(signal_number, on_unix_signal, this));
    }
}

// The order matters. The alive flag falls first, so tasks still queued for the main thread do
// nothing. quit_ follows early because its destructor joins the quit thread, which uses desktop_.
// The callbacks into this object are cleared before the window is destroyed, and desktop_ goes
// after the quit control, commands and updater that were given a reference to it.
DesktopApp::~DesktopApp() {
    *alive_ = false;
    for (guint source : signal_sources_) g_source_remove(source);
    quit_.reset();
    commands_.reset();
    desktop_->set_launcher_navigation(nullptr);
    desktop_->set_relauncher(nullptr);
    desktop_->set_node_end_notice(nullptr);
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    if (indicator_) g_object_unref(indicator_);
    if (context_) g_object_unref(context_);
    updater_.reset();
    desktop_.reset();
    g_object_unref(app_);
}

int DesktopApp::run(int argc, char** argv) {
    const int status = g_application_run(G_APPLICATION(app_), argc, argv);
    // A last stop once the loop has ended, whichever way it ended.
    quit_->exiting();
    // A failure status from GApplication wins; with status 0 the code stored by exit_on_main is
    // returned.
    return status != 0 ? status : exit_code_;
}

void DesktopApp::on_activate(GtkApplication*, gpointer self) {
    static_cast<DesktopApp*>(self)->activate();
}

void DesktopApp::activate() {
    // Starting the program again activates the running instance, which must not build a second
    // window or start another node.
    if (window_) {
        show_main_window();
        return;
    }
    // The view has to exist before start_up(), because the navigation and node-end callbacks load
    // nothing without it.
    build_window();
    build_tray();
    // Hidden, the window must not end the application.
    g_application_hold(G_APPLICATION(app_));
    // Remembers the hold, so that exit_on_main gives it back once and not again on a repeated
    // exit.
    held_ = true;
    if (auto started = desktop_->start_up(); !started) {
        // The window stays on the launcher page, which shows the failure; Quit still works.
        print_error_line("ozra desktop could not start its node: " + started.error());
    }
}

void DesktopApp::build_window() {
    context_ = webkit_web_context_new();
    // The scheme has to be on the context before the launcher page is loaded below.
    register_launcher_scheme(context_);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Context and content manager can be set only at construction, hence g_object_new with
    // properties.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, nullptr));
    // Installed before the first load: its scripts are injected at document start, so a page
    // loaded earlier would have no bridge.
    install_bridge(view_, manager, *commands_);
    // The view holds its own reference to the manager.
    g_object_unref(manager);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, WINDOW_TITLE);
    gtk_window_set_default_size(window_, WINDOW_WIDTH, WINDOW_HEIGHT);
    GdkGeometry limits{};
    limits.min_width = WINDOW_MIN_WIDTH;
    limits.min_height = WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(hide_instead_of_close), nullptr);
    const std::string launcher(LAUNCHER_URL);
    webkit_web_view_load_uri(view_, launcher.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void DesktopApp::build_tray() {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open ozra");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit ozra");
    g_signal_connect_swapped(open, "activate", G_CALLBACK(+[](DesktopApp* self) { self->show_main_window(); }), this);
    g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](DesktopApp* self) { self->request_exit(0); }), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    // GTK 3 menu items start hidden and would be missing from the menu without this.
    gtk_widget_show_all(menu);

    AppIndicator* indicator =
        app_indicator_new(options_.app_id.c_str(), TRAY_ICON, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // The directory is set before the icon is named again below, so that the name can be found in
    // it.
    app_indicator_set_icon_theme_path(indicator, write_tray_icon(options_.app_id).c_str());
    app_indicator_set_icon_full(indicator, TRAY_ICON, "ozra");
    // The title is set only once a status-bar host is there: this library
    // version reads freed memory when a title meets its fallback icon.
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(title_when_hosted), nullptr);
    // Without a status-bar host the indicator just stays unseen; the window and Ctrl+Q still work.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    indicator_ = G_OBJECT(indicator);
}

void DesktopApp::show_main_window() {
    if (!window_) {
        print_error_line("ozra desktop could not find its main window");
        return;
    }
    gtk_widget_show(GTK_WIDGET(window_));
    // Showing alone does not bring back a minimised window.
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

// May be called from another thread, as the quit thread does. The flag is captured by value, so it
// can be read even after this object is gone.
void DesktopApp::request_exit(int code) {
    run_on_main([this, alive = alive_, code] {
        if (*alive) exit_on_main(code);
    });
}

void DesktopApp::exit_on_main(int code) {
    // False means that the quit thread has the stop in hand; it comes back through request_exit
    // with code 0 when done.
    if (!quit_->exit_requested(code)) return;
    // The restart code is a marker inside the program, so the process reports 0 for it.
    exit_code_ = code == RESTART_EXIT_CODE ? 0 : code;
    if (held_) {
        held_ = false;
        g_application_release(G_APPLICATION(app_));
    }
    g_application_quit(G_APPLICATION(app_));
}

}  // namespace ozra::desktop::gtk
