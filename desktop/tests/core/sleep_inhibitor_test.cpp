// The idle inhibitor against a logind stand-in (python3-dbusmock) on a
// private bus: held while a node runs, released by the stop, never inherited.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "core/logind_inhibitor.hpp"
#include "core/node_fixture.hpp"

extern char** environ;

namespace ozra::desktop {
namespace {

using namespace testing;

pid_t start(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// The inhibitors the stand-in logind lists, as busctl prints them.
std::string list_inhibitors() {
    FILE* out = ::popen(
        "/usr/bin/busctl --system call org.freedesktop.login1 /org/freedesktop/login1 "
        "org.freedesktop.login1.Manager ListInhibitors 2>&1",
        "r");
    if (!out) return {};
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    ::pclose(out);
    return text;
}

class SleepInhibitorFixture : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        if (IsSkipped()) return;
        const auto socket = home->path() / "system_bus";
        const std::string address = "unix:path=" + socket.string();
        bus_ = start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address});
        ASSERT_GT(bus_, 0);
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        logind_ = start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
        ASSERT_GT(logind_, 0);
        ASSERT_TRUE(wait_until([&] { return list_inhibitors().starts_with("a(ssssuu) 0"); }));
    }
    void TearDown() override {
        end(logind_);
        end(bus_);
    }

    pid_t bus_ = -1;
    pid_t logind_ = -1;
};

TEST_F(SleepInhibitorFixture, HeldWhileTheNodeRunsAndReleasedByTheStop) {
    ::setenv("OZRA_STAND_IN", "ready", 1);
    LogindInhibitor logind;
    auto desktop = make_desktop(stand_in_node(), &logind);
    EXPECT_FALSE(desktop->holding_sleep_inhibitor());
    ASSERT_TRUE(desktop->start_up());
    ASSERT_TRUE(wait_ready(*desktop));
    EXPECT_TRUE(desktop->holding_sleep_inhibitor());
    EXPECT_EQ(list_inhibitors(),
              "a(ssssuu) 1 \"idle\" \"ozra\" \"ozra node is running\" \"block\" 1000 123456\n");

    desktop->stop_sidecar();
    EXPECT_FALSE(desktop->holding_sleep_inhibitor());
    // logind sees the lock go only when no process holds its descriptor, the nodes included.
    EXPECT_TRUE(wait_until([&] { return list_inhibitors().starts_with("a(ssssuu) 0"); }));
}

TEST_F(SleepInhibitorFixture, AMissingLogindOnlyPrintsALine) {
    end(logind_);
    logind_ = -1;
    ::setenv("OZRA_STAND_IN", "ready", 1);
    LogindInhibitor logind;
    auto desktop = make_desktop(stand_in_node(), &logind);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(desktop->start_up());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with("ozra desktop could not prevent system sleep: ")) << printed;
    ASSERT_TRUE(wait_ready(*desktop));
    EXPECT_FALSE(desktop->holding_sleep_inhibitor());
}

}  // namespace
}  // namespace ozra::desktop
