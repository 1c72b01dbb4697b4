// The node's end and the desktop's, with the real programs: a node outlives
// no desktop, however the desktop ends, and a node that ends by itself takes
// the window back to the launcher's failure and lets the machine sleep.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/bridge_policy.hpp"
#include "core/logind_inhibitor.hpp"
#include "support/test_processes.hpp"
#include "window/window_fixture.hpp"

namespace ozra::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Orphans of this process's children become its own, so that it learns how they end.
class AdoptOrphans {
public:
    AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// One application per test process: each signal is a test of its own.
class NodeEndWindow : public WindowFixture, public ::testing::WithParamInterface<int> {};

std::string signal_name(const ::testing::TestParamInfo<int>& info) {
    return sigabbrev_np(info.param);
}

class DesktopDeath : public NodeEndWindow {};
INSTANTIATE_TEST_SUITE_P(Signals, DesktopDeath, ::testing::Values(SIGKILL, SIGABRT), signal_name);

TEST_P(DesktopDeath, NodeStopsCleanlyAndTheNextStartIsReady) {
    AdoptOrphans adopt;
    const auto mempool = home->path() / ".ozra" / "mempool.json";
    const int signal_number = GetParam();
    const pid_t first = spawn_program({OZRA_DESKTOP_PATH}, home->path() / "desktop.log");
    ASSERT_GT(first, 0);
    const int node = node_of(first);
    ASSERT_GT(node, 0);
    ASSERT_TRUE(wait_until([] { return http_status("GET", "/api/status", std::nullopt) == 200; }));
    std::filesystem::remove(mempool);

    ASSERT_EQ(::kill(first, signal_number), 0);
    EXPECT_EQ(wait_exit(first), 128 + signal_number);
    // SIGTERM's orderly stop: exit status 0, and the mempool saved on the way out.
    EXPECT_EQ(wait_exit(node, 15s), 0);
    EXPECT_TRUE(std::filesystem::exists(mempool));

    start(real_sidecar());
    ASSERT_TRUE(pump_until([&] { return std::holds_alternative<Ready>(app->desktop().launch_state().launch); }));
    EXPECT_TRUE(pump_until([&] { return current_uri().starts_with("http://127.0.0.1:8080/"); }));
}

class NodeKilledBehindTheDesktop : public NodeEndWindow {};
INSTANTIATE_TEST_SUITE_P(Signals, NodeKilledBehindTheDesktop, ::testing::Values(SIGKILL, SIGTERM), signal_name);

TEST_P(NodeKilledBehindTheDesktop, WindowShowsTheFailureAndTheInhibitorIsReleased) {
    LogindStandIn logind(home->path());
    ASSERT_TRUE(logind.started());
    const int signal_number = GetParam();
    start(real_sidecar(), [](gtk::DesktopAppOptions& options) {
        options.inhibitor = std::make_unique<LogindInhibitor>();
    });
    ASSERT_TRUE(pump_until([&] { return current_uri().starts_with("http://127.0.0.1:8080/"); }));
    EXPECT_TRUE(LogindStandIn::inhibitors().starts_with("a(ssssuu) 1 "));
    const int node = node_of(::getpid());
    ASSERT_GT(node, 0);

    ASSERT_EQ(::kill(node, signal_number), 0);
    const std::string expected = "Could not start the local node: the node process stopped";
    ASSERT_TRUE(pump_until([&] {
        return current_uri().starts_with(LAUNCHER_PREFIX) &&
               js_text("return document.getElementById('status-text').textContent") == expected;
    })) << current_uri();
    EXPECT_EQ(js("return document.getElementById('status').classList.contains('error');"), "true");
    EXPECT_TRUE(wait_until([] { return LogindStandIn::inhibitors().starts_with("a(ssssuu) 0"); }))
        << LogindStandIn::inhibitors();
    if (signal_number == SIGKILL) save_screenshot(app->web_view(), "OZRA_DESKTOP_NODE_END_SCREENSHOT");
}

}  // namespace
}  // namespace ozra::desktop
