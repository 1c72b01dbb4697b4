#pragma once
// The desktop application in this process on the display of xvfb-run, with
// the main loop pumped by the test, and the page's script reachable.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/desktop_app.hpp"
#include "support/desktop_test_support.hpp"

namespace ozra::desktop::testing {

// Runs the main loop until `done` holds or the bound passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = WAIT_BOUND);

// Saves what the web view shows, as the user sees it in the window, as a PNG
// file named by the environment variable `variable`; nothing when it is unset.
void save_screenshot(WebKitWebView* view, const char* variable);

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the application over `program` (the stand-in node unless named);
    // `adjust` sees the options before the application is made.
    void start(std::filesystem::path program = stand_in_node(),
               const std::function<void(gtk::DesktopAppOptions&)>& adjust = {});

    // The JSON text of an expression's value, awaiting a promise; nullopt when it threw.
    // `world` names a script world other than the page's own.
    std::optional<std::string> js(const std::string& body, const char* world = nullptr);
    // The value of an expression that gives a text.
    std::optional<std::string> js_text(const std::string& body);
    std::string current_uri();
    // The texts the launcher's status showed, in order, since the last launcher load.
    std::vector<std::string> launcher_texts();
    // Reloads the window's page with the text recorder in place.
    void record_launcher_texts();
    // The addresses the window handed to the system's default handler, in
    // order: the test's own handler records them instead of opening a browser.
    std::vector<std::string> handed_to_system();

    std::optional<PrivateHome> home;
    std::unique_ptr<gtk::DesktopApp> app;
    std::vector<std::string> committed_uris;
    std::string last_js_error;
};

}  // namespace ozra::desktop::testing
