// The node's own page in the window, over the real node, offers a newer
// desktop release in its update dialog and installs it through the bridge,
// with the real updater behind it pointed at a local release site.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include "support/release_site.hpp"
#include "update/updater.hpp"
#include "window/window_fixture.hpp"

extern char** environ;

namespace ozra::desktop {
namespace {

using namespace testing;
using test::ReleaseSite;

// The release site's host name, from the build's origin "https://HOST[:PORT]".
std::string release_site_name() {
    std::string origin = OZRA_RELEASE_ORIGIN;
    origin.erase(0, std::string_view("https://").size());
    return origin.substr(0, origin.find(':'));
}

// The page's requests to the release site go through the test host's tunnel;
// the view accepts the host's certificate for the site's name. The node's
// own address is reached directly.
void route_release_site(WebKitWebView* view, const test::ReleaseHost& host) {
    WebKitWebContext* context = webkit_web_view_get_context(view);
    const char* direct[] = {"127.0.0.0/8", "localhost", nullptr};
    const std::string proxy = "http://127.0.0.1:" + std::to_string(host.proxy_port());
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), direct);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(host.server_certificate().c_str(), &error);
    ASSERT_NE(certificate, nullptr) << (error ? error->message : "");
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, release_site_name().c_str());
    g_object_unref(certificate);
}

// The pid of this process's child running the node program, or 0.
int node_child() {
    for (const int pid : running_children()) {
        std::error_code ignored;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).filename() ==
            "ozra-sidecar") {
            return pid;
        }
    }
    return 0;
}

// Runs a program as the desktop's restart would, with the marker file named; its exit status.
int run_relaunched(const std::string& program, const std::filesystem::path& marker) {
    std::string marker_variable = "OZRA_TEST_MARKER=" + marker.string();
    std::string path_variable = "PATH=/usr/bin:/bin";
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {marker_variable.data(), path_variable.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the application's updater and node watcher refer to outlives the
// application, which the base fixture's TearDown ends.
class UpdateDialog : public WindowFixture {
protected:
    ReleaseSite site;
    PendingDesktopUpdate pending;
    std::mutex ends_mutex;
    std::vector<Terminated> ends;
};

TEST_F(UpdateDialog, ShowsTheOfferedVersionAndInstallsIt) {
    const test::Release release;
    const auto install_dir = home->path() / "apps" / "ozra";
    test::put_old_programs(install_dir);
    const std::string endpoint = site.publish(release);
    // What the page's own release check reads on the release site.
    std::filesystem::create_directories(site.host().root() / "downloads");
    ozra::test::write_file(site.host().root() / "downloads" / "latest.json",
                           R"({"tag":"v)" + release.version + R"(","url":")" OZRA_RELEASE_ORIGIN R"(/downloads/"})");

    start(real_sidecar(), [&](gtk::DesktopAppOptions& options) {
        options.make_updater = [this, settings = site.settings(endpoint, install_dir)](NodeControl& node) {
            return std::unique_ptr<UpdateService>(std::make_unique<Updater>(settings, pending, node));
        };
        options.event_watcher = [this](std::uint64_t, const LaunchEvent& event) {
            if (const auto* end = std::get_if<Terminated>(&event)) {
                std::lock_guard lock(ends_mutex);
                ends.push_back(*end);
            }
        };
    });
    route_release_site(app->web_view(), site.host());
    ASSERT_TRUE(pump_until([&] { return current_uri().starts_with("http://127.0.0.1:8080/"); }));
    const int node = node_child();
    ASSERT_GT(node, 0);

    // A fresh node's page opens on its first-run setup, which the user steps through first.
    const std::string setup = "document.getElementById('ozra-setup-title').closest('.overlay')";
    for (const char* button : {"Continue", "Set up later", "Open ozra"}) {
        // Pressed once it shows, the step's own button.
        ASSERT_TRUE(pump_until([&] {
            return js("const button = [..." + setup + ".querySelectorAll('.dialog-actions .btn.primary')].find("
                      "(b) => b.offsetParent !== null && b.textContent.trim() === '" + button + "');"
                      "if (!button) return false; button.click(); return true;") == "true";
        })) << button;
    }
    // A closed dialog may leave the document altogether.
    ASSERT_TRUE(pump_until([&] {
        return js("const title = document.getElementById('ozra-setup-title');"
                  "return !title || getComputedStyle(title.closest('.overlay')).display === 'none';") == "true";
    }));

    // The page's release check and the updater's verified check agree on the version.
    const std::string panel = "document.querySelector('.version-panel')";
    ASSERT_TRUE(pump_until([&] { return js("return " + panel + ".classList.contains('update');") == "true"; }))
        << js_text("return " + panel + ".title;").value_or("(no panel)");
    EXPECT_EQ(js_text("return " + panel + ".title;"), "Update available: v" + release.version);
    js(panel + ".click(); return 1;");
    const std::string dialog = "document.getElementById('ozra-update-title').closest('.overlay')";
    ASSERT_TRUE(pump_until([&] {
        return js("const title = document.getElementById('ozra-update-title');"
                  "return !!title && getComputedStyle(title.closest('.overlay')).display !== 'none';") == "true";
    }));
    EXPECT_EQ(js_text("return document.getElementById('ozra-update-title').textContent;"),
              "Install v" + release.version);
    save_screenshot(app->web_view(), "OZRA_DESKTOP_UPDATE_SCREENSHOT");
    const auto pending_version = [&] {
        auto version = pending.with_slot([](std::optional<ReleaseUpdate>& slot) {
            return slot ? std::optional<std::string>(slot->version) : std::nullopt;
        });
        return version ? *version : std::optional<std::string>("(poisoned)");
    };
    EXPECT_EQ(pending_version(), release.version);
    EXPECT_EQ(test::installed_files(install_dir), test::old_programs());

    const std::string install = dialog + ".querySelector('.btn.primary')";
    EXPECT_EQ(js_text("return " + install + ".textContent;"), "Install and restart");
    js(install + ".click(); return 1;");

    // The shell's restart path: the application ends to run the freshly installed program.
    ASSERT_TRUE(pump_until([&] { return app->relaunch_program().has_value(); }));
    EXPECT_EQ(*app->relaunch_program(), (install_dir / "ozra-desktop").string());
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(ends_mutex);
        return !ends.empty();
    }));
    {
        std::lock_guard lock(ends_mutex);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].exit_code, 0);
        EXPECT_EQ(ends[0].signal, 0);
    }
    EXPECT_TRUE(process_gone(node));
    EXPECT_FALSE(app->desktop().sidecar_running());
    EXPECT_EQ(pending_version(), std::nullopt);
    const auto expected = test::program_entries("new " + release.version);
    EXPECT_EQ(test::installed_files(install_dir), (test::InstalledFiles{{"ozra-desktop", expected[0].data},
                                                                  {"ozra-sidecar", expected[1].data}}));
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(install_dir.parent_path())) {
        beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"ozra"});
    // The page waits, busy, for the shell to replace it.
    EXPECT_EQ(js_text("return " + install + ".textContent;"), "Installing\u2026");
    EXPECT_EQ(js("return " + install + ".disabled;"), "true");

    const auto marker = home->path() / "marker";
    EXPECT_EQ(run_relaunched(*app->relaunch_program(), marker), 0);
    EXPECT_EQ(ozra::test::read_file(marker), "new " + release.version);
}

}  // namespace
}  // namespace ozra::desktop
