// The window, its launcher page and the bridge, with the application in
// this process over a stand-in node that serves a small page of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "main/bridge.hpp"
#include "window/window_fixture.hpp"

namespace ozra::desktop {
namespace {

using namespace testing;

bool is_waiting_text(const std::string& text) {
    const std::string head = "Waiting for http://127.0.0.1:8080/ (";
    return text.starts_with(head) && text.ends_with(" s)") &&
           text.find_first_not_of("0123456789", head.size()) == text.size() - 3;
}

TEST_F(WindowFixture, LauncherWaitsCountsSecondsThenHandsTheTokenOverOnce) {
    const auto go = home->path() / "go";
    ::setenv("OZRA_STAND_IN", "serve", 1);
    ::setenv("OZRA_STAND_IN_GO", go.c_str(), 1);
    start();
    GtkWindow* window = app->window();
    EXPECT_STREQ(gtk_window_get_title(window), "ozra");
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 820);

    record_launcher_texts();
    ASSERT_TRUE(pump_until([&] {
        const auto texts = launcher_texts();
        // At least one whole second counted (a loaded machine may skip a number).
        return texts.size() >= 3 && is_waiting_text(texts.back()) && !texts.back().ends_with("(0 s)");
    }));
    const auto texts = launcher_texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Waiting for http://127.0.0.1:8080");
    // The first count is 0 s unless the first answer came late on a loaded
    // machine; whatever it is, the counts never run backwards.
    long previous = -1;
    for (std::size_t i = 1; i < texts.size(); ++i) {
        ASSERT_TRUE(is_waiting_text(texts[i])) << texts[i];
        const long seconds = std::stol(texts[i].substr(texts[i].rfind('(') + 1));
        EXPECT_GE(seconds, previous) << texts[i];
        previous = seconds;
    }
    EXPECT_TRUE(js_text("return document.getElementById('status').className") == "pill");
    save_screenshot(app->web_view(), "OZRA_DESKTOP_SCREENSHOT");

    std::ofstream(go) << "go";
    ASSERT_TRUE(pump_until([&] { return current_uri().starts_with("http://127.0.0.1:8080/"); }));
    const auto token = app->desktop().operator_token();
    ASSERT_TRUE(token && *token);
    const std::string handed = "http://127.0.0.1:8080/#operator-token=" + **token;
    EXPECT_EQ(std::count(committed_uris.begin(), committed_uris.end(), handed), 1);
    ASSERT_TRUE(pump_until([&] {
        return js_text("return sessionStorage.getItem('ozraOperatorToken') || ''") == **token;
    }));
    EXPECT_EQ(current_uri(), "http://127.0.0.1:8080/");

    // The node's page has the bridge, but not the launcher's command.
    EXPECT_EQ(js_text("return window.bridgeSeen"), "object");
    EXPECT_FALSE(js("return await window.ozraDesktop.invoke('desktop_operator_token');"));
    EXPECT_NE(last_js_error.find("command desktop_operator_token is not allowed on this page"), std::string::npos)
        << last_js_error;
    EXPECT_EQ(js("return await window.ozraDesktop.invoke('check_desktop_update');"), "null");
    EXPECT_FALSE(js("return await window.ozraDesktop.invoke('install_desktop_update');"));
    EXPECT_NE(last_js_error.find("desktop updates are not available in this build"), std::string::npos);
    EXPECT_FALSE(js("return await window.ozraDesktop.invoke('switch_desktop_network', {network: 'Testnet'});"));
    EXPECT_NE(last_js_error.find("unknown network Testnet"), std::string::npos) << last_js_error;
    EXPECT_FALSE(js("return await window.ozraDesktop.open('file:///etc/passwd');"));
    EXPECT_NE(last_js_error.find("only http, https and mailto"), std::string::npos) << last_js_error;
}

TEST_F(WindowFixture, FailureTextIsShownLiterallyAndPollingStops) {
    ::setenv("OZRA_STAND_IN", "fail", 1);
    ::setenv("OZRA_STAND_IN_ERROR", "<b>bold</b> & <i>x</i>", 1);
    start();
    const std::string expected = "Could not start the local node: <b>bold</b> & <i>x</i>";
    ASSERT_TRUE(pump_until([&] {
        return js_text("return document.getElementById('status-text').textContent") == expected;
    }));
    EXPECT_EQ(js("return document.querySelectorAll('#status b, #status i').length;"), "0");
    EXPECT_EQ(js("return document.getElementById('status').classList.contains('error');"), "true");
    EXPECT_EQ(js("return getComputedStyle(document.querySelector('.spinner')).display;"), "\"none\"");
}

TEST_F(WindowFixture, PageOfAnotherOriginFindsNoBridge) {
    ::setenv("OZRA_STAND_IN", "serve", 1);
    start();
    ASSERT_TRUE(pump_until([&] { return current_uri().starts_with("http://127.0.0.1:8080/"); }));
    // The page cannot take the window to another origin; a later navigation
    // of its own shows that the first one had been decided and dropped.
    js("window.location.href = 'http://127.0.0.2:8080/elsewhere'; return 1;");
    js("setTimeout(() => { window.location.href = 'http://127.0.0.1:8080/?after'; }, 0); return 1;");
    ASSERT_TRUE(pump_until([&] { return current_uri() == "http://127.0.0.1:8080/?after"; }));
    for (const auto& uri : committed_uris) EXPECT_FALSE(uri.starts_with("http://127.0.0.2")) << uri;
    // A script run by the test counts as the user's gesture, so the other
    // origin went to the system's handler (the fixture's recorder).
    ASSERT_TRUE(pump_until([&] { return !handed_to_system().empty(); }));
    EXPECT_EQ(handed_to_system(), std::vector<std::string>{"http://127.0.0.2:8080/elsewhere"});

    // Should another origin be shown all the same, it finds no bridge.
    // (The window's navigation policy is the view's one handler that carries the application.)
    ASSERT_EQ(g_signal_handlers_block_matched(app->web_view(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, app.get()),
              1u);
    webkit_web_view_load_uri(app->web_view(), "http://127.0.0.2:8080/other.html");
    // A script sent while the page is being replaced (another origin may get
    // another web process) can go unanswered, so the load ends first.
    ASSERT_TRUE(pump_until([&] {
        return current_uri() == "http://127.0.0.2:8080/other.html" && !webkit_web_view_is_loading(app->web_view());
    }));
    ASSERT_TRUE(pump_until([&] { return js_text("return document.body ? document.body.textContent.trim() : ''") == "another origin"; }));
    EXPECT_EQ(current_uri(), "http://127.0.0.2:8080/other.html");
    EXPECT_EQ(js_text("return typeof window.ozraDesktop"), "undefined");
    // The page's own scripts do not even see the handler; posting to it from
    // the bridge's world, where only the bridge's script runs, is refused for this page.
    EXPECT_EQ(js_text("return typeof (window.webkit && window.webkit.messageHandlers &&"
                      " window.webkit.messageHandlers.ozraDesktop)"),
              "undefined");
    EXPECT_FALSE(js("return await window.webkit.messageHandlers.ozraDesktop.postMessage("
                    "{command: 'desktop_operator_token', args: null});",
                    gtk::BRIDGE_WORLD));
    EXPECT_NE(last_js_error.find("is not allowed on this page"), std::string::npos) << last_js_error;
}

// Frames inside the node's page, sandboxed or not, of its origin or of
// another, find no bridge: neither the page's object nor the handler, and the
// call event of the page's side of the bridge has no taker in a frame. (A
// frame of the page's own origin can still script the page itself, as any
// document of one origin can.)
TEST_F(WindowFixture, FramesOfTheNodePageFindNoBridge) {
    ::setenv("OZRA_STAND_IN", "serve", 1);
    start();
    ASSERT_TRUE(pump_until([&] { return current_uri().starts_with("http://127.0.0.1:8080/"); }));
    // Frames of other origins load too: the bridge must hold without the window's navigation policy.
    ASSERT_EQ(g_signal_handlers_block_matched(app->web_view(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, app.get()),
              1u);
    webkit_web_view_load_uri(app->web_view(), "http://127.0.0.1:8080/frames.html");
    ASSERT_TRUE(pump_until([&] {
        return current_uri() == "http://127.0.0.1:8080/frames.html" && !webkit_web_view_is_loading(app->web_view());
    }));
    ASSERT_TRUE(pump_until([&] { return js("return Object.keys(window.frameReports || {}).length;") == "5"; }))
        << js("return window.frameReports;").value_or(last_js_error);

    const std::string none_reached = "no handler, event not taken";
    for (const char* frame :
         {"same-origin", "same-origin-sandboxed", "srcdoc-sandboxed", "other-origin", "other-origin-sandboxed"}) {
        SCOPED_TRACE(frame);
        const std::string report = "window.frameReports['" + std::string(frame) + "']";
        EXPECT_EQ(js_text("return typeof " + report + ".name"), "string");
        EXPECT_EQ(js_text("return " + report + ".bridge"), "undefined");
        EXPECT_EQ(js("return " + report + ".handler;"), "false");
        for (const char* command : {"switch_desktop_network", "check_desktop_update", "open_url"}) {
            EXPECT_EQ(js_text("return " + report + ".outcomes." + command), none_reached) << command;
        }
    }
    // The top frame keeps its bridge, and even it sees no handler in its own world.
    EXPECT_EQ(js("return await window.ozraDesktop.invoke('check_desktop_update');"), "null") << last_js_error;
    EXPECT_FALSE(js("return await window.ozraDesktop.open('file:///etc/passwd');"));
    EXPECT_NE(last_js_error.find("only http, https and mailto"), std::string::npos) << last_js_error;
    EXPECT_EQ(js_text("return typeof (window.webkit && window.webkit.messageHandlers &&"
                      " window.webkit.messageHandlers.ozraDesktop)"),
              "undefined");
}

TEST_F(WindowFixture, ClosingHidesTheWindowAndTheNodeKeepsRunning) {
    const auto pid_file = home->path() / "node.pid";
    ::setenv("OZRA_STAND_IN", "ready", 1);
    ::setenv("OZRA_STAND_IN_PID", pid_file.c_str(), 1);
    start();
    ASSERT_TRUE(pump_until([&] { return std::holds_alternative<Ready>(app->desktop().launch_state().launch); }));
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    gtk_window_close(app->window());
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(app->window())); }));
    EXPECT_TRUE(app->desktop().sidecar_running());
    EXPECT_FALSE(process_gone(pid));
    EXPECT_TRUE(std::holds_alternative<Ready>(app->desktop().launch_state().launch));
    app->show_main_window();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app->window())));
    ::unsetenv("OZRA_STAND_IN_PID");
}

}  // namespace
}  // namespace ozra::desktop

namespace ozra::desktop {
namespace {

using namespace testing;

TEST_F(WindowFixture, NodeThatCannotBeStartedLeavesTheWindowOnTheFailure) {
    start(home->path() / "no-such-node");
    ASSERT_TRUE(pump_until([&] {
        const auto text = js_text("return document.getElementById('status-text').textContent");
        return text && text->starts_with("Could not start the local node: could not start ");
    }));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app->window())));
    EXPECT_FALSE(app->desktop().sidecar_running());
}

}  // namespace
}  // namespace ozra::desktop
