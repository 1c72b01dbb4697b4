/*
 * Drives a real desktop application inside a test by turning the GLib main loop on the test's own
 * thread. A test first gets a private home with a recording URL handler, then starts the
 * application, and from there each wait for page or window state goes through one polling helper.
 * Scripts are sent to the web view asynchronously and awaited with that same helper, their results
 * travelling back as JSON text. Start must succeed before anything that touches the web view, and
 * teardown ends the application before letting leftover work drain.
 */
#include "window/window_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace ozra::desktop::testing {
namespace {

// Runs before the document has a body, so it observes the whole document and looks the element up
// on each change. Only consecutive repeats are dropped: A, A, B, A is kept as A, B, A.
constexpr const char* RECORDER = R"js(
window.launcherTexts = [];
new MutationObserver(() => {
  const text = document.getElementById('status-text');
  if (!text) return;
  const seen = window.launcherTexts;
  if (seen[seen.length - 1] !== text.textContent) seen.push(text.textContent);
}).observe(document, { subtree: true, childList: true, characterData: true });
)js";

// Of a load's several events only the commit counts, so each committed load adds one entry to the
// vector passed as data.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<std::vector<std::string>*>(data)->push_back(uri ? uri : "");
}

// Makes a handler in the private home the default for web addresses, so that
// an address the window hands to the system is written to a file instead of
// starting the machine's browser.
void install_recording_handler(const std::filesystem::path& home) {
    const auto config = home / ".config";
    const auto data = home / ".local" / "share";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(data / "applications");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const auto recorder = home / "record-handed-uri";
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before it is made executable. It appends one address per line, the form handed_to_system
    // reads back.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (home / "handed").string() << "\"\n";
    ::chmod(recorder.c_str(), 0755);
    std::ofstream(data / "applications" / "ozra-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=ozra-test-handler.desktop\n"
           "x-scheme-handler/https=ozra-test-handler.desktop\nx-scheme-handler/mailto=ozra-test-handler.desktop\n";
}

}  // namespace

// The condition is tested before the deadline, so even a zero bound checks it once. Iterations
// don't block, which keeps the deadline effective when no events arrive; the short sleep, taken
// only when nothing was dispatched, avoids spinning. The condition may itself pump the loop, as
// one calling js does, and the bound is not checked again until it returns.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Does nothing unless the environment variable is set; its value is the path of the PNG. The
// snapshot arrives through the main loop, so the call has to pump until the callback reports it.
void save_screenshot(WebKitWebView* view, const char* variable) {
    const char* path = std::getenv(variable);
    if (!path) return;
    cairo_surface_t* shot = nullptr;
    bool done = false;
    struct Target {
        cairo_surface_t** shot;
        bool* done;
    } target{&shot, &done};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Target*>(data);
            *out->shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            *out->done = true;
        },
        &target);
    ASSERT_TRUE(pump_until([&] { return done; }));
    ASSERT_NE(shot, nullptr);
    cairo_surface_write_to_png(shot, path);
    cairo_surface_destroy(shot);
}

// A skip returns before the home exists, yet TearDown still runs, with no application to end.
void WindowFixture::SetUp() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run by scripts/test_desktop under xvfb-run)";
    home.emplace();
    install_recording_handler(home->path());
    ::setenv("OZRA_STAND_IN_PAGES", OZRA_DESKTOP_TEST_DATA "/node_page", 1);
    ::unsetenv("OZRA_STAND_IN_GO");
}

// The application goes first, while the home and the fixture's members that its callbacks use
// still exist. The condition that is never true makes the pump run for its full 200 ms.
void WindowFixture::TearDown() {
    app.reset();
    // Let the views' last work run before the next test builds its own.
    pump_until([] { return false; }, std::chrono::milliseconds(200));
}

// The adjust callback runs after the defaults are set and before the options are moved into the
// application, so a test can override any of them. Activation has to come before the check for a
// web view and the signal connection. A failed assertion returns from here only, not from the
// calling test.
void WindowFixture::start(std::filesystem::path program,
                          const std::function<void(gtk::DesktopAppOptions&)>& adjust) {
    gtk::DesktopAppOptions options;
    // A name of its own per test: one instance per session holds per name.
    static int serial = 0;
    // The pid separates test processes running side by side and the serial separates starts within
    // one process: pid 4242 gives test.ozra.window4242x1, then test.ozra.window4242x2.
    options.app_id = "test.ozra.window" + std::to_string(::getpid()) + "x" + std::to_string(++serial);
    options.sidecar_program = std::move(program);
    options.mainnet_peers = "";
    if (adjust) adjust(options);
    app = std::make_unique<gtk::DesktopApp>(std::move(options));
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app->application()), nullptr, &error))
        << (error ? error->message : "");
    g_application_activate(G_APPLICATION(app->application()));
    ASSERT_NE(app->web_view(), nullptr);
    g_signal_connect(app->web_view(), "load-changed", G_CALLBACK(on_load_changed), &committed_uris);
}

// Gives an empty list when no address has been handed over, since the file does not exist until
// the handler first runs.
std::vector<std::string> WindowFixture::handed_to_system() {
    std::vector<std::string> uris;
    std::ifstream in(home->path() / "handed");
    for (std::string line; std::getline(in, line);) uris.push_back(line);
    return uris;
}

// The body is run as a function body, so it needs a return to yield a value. The result is JSON
// text: true comes back as true, but the string ok comes back with its quotes, which js_text
// removes. A script that throws or does not finish gives nullopt, with the reason in
// last_js_error.
std::optional<std::string> WindowFixture::js(const std::string& body, const char* world) {
    struct Outcome {
        bool done = false;
        std::optional<std::string> json;
        std::string error;
    };
    // Shared with the callback, which may come after this call gave up waiting.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        app->web_view(), body.c_str(), -1, nullptr, world, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            // Takes over the heap-allocated shared_ptr passed as user data and frees it when the
            // callback ends, so the outcome lives until both the caller and the callback are done
            // with it.
            const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
            Outcome& out = **held;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                // Undefined has no JSON form, so it is given as a bare word that stays distinct
                // from null.
                char* json = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
                out.json = json ? json : "null";
                g_free(json);
                g_object_unref(value);
            } else {
                out.error = error ? error->message : "unknown";
                if (error) g_error_free(error);
            }
            out.done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!pump_until([&] { return outcome->done; })) {
        last_js_error = "the script did not finish";
        return std::nullopt;
    }
    last_js_error = outcome->error;
    return outcome->json;
}

std::string WindowFixture::current_uri() {
    const char* uri = webkit_web_view_get_uri(app->web_view());
    return uri ? uri : "";
}

// The script only affects documents loaded after it is added, hence the launcher is loaded anew at
// the end. The manager keeps its own reference, so the local one can be dropped.
void WindowFixture::record_launcher_texts() {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(app->web_view());
    WebKitUserScript* script = webkit_user_script_new(RECORDER, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    webkit_web_view_load_uri(app->web_view(), "ozra-desktop://launcher/index.html");
}

// A page without the recorder, a failed script and unreadable JSON all give an empty list, so
// emptiness alone does not show that the launcher displayed nothing.
std::vector<std::string> WindowFixture::launcher_texts() {
    std::vector<std::string> texts;
    const auto json = js("return window.launcherTexts || [];");
    if (!json) return texts;
    json::Value value;
    json::Reader reader(*json);
    if (!reader.read_value(value)) return texts;
    for (const auto& element : value.root().elements()) {
        if (const auto text = element.as_string()) texts.emplace_back(*text);
    }
    return texts;
}

// Gives nullopt both when the script fails and when it returns something other than a string;
// last_js_error is set only in the first case.
std::optional<std::string> WindowFixture::js_text(const std::string& body) {
    const auto json = js(body);
    if (!json) return std::nullopt;
    json::Value value;
    json::Reader reader(*json);
    if (!reader.read_value(value)) return std::nullopt;
    const auto text = value.root().as_string();
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace ozra::desktop::testing
