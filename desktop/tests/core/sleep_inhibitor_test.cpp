// The idle inhibitor against a logind stand-in (python3-dbusmock) on a
// private bus: held while a node runs, released by the stop, never inherited.
#include <gtest/gtest.h>

#include "core/logind_inhibitor.hpp"
#include "core/node_fixture.hpp"
#include "support/test_processes.hpp"

namespace ozra::desktop {
namespace {

using namespace testing;

class SleepInhibitorFixture : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        if (IsSkipped()) return;
        logind.emplace(home->path());
        ASSERT_TRUE(logind->started());
    }
    void TearDown() override { logind.reset(); }

    static std::string list_inhibitors() { return LogindStandIn::inhibitors(); }

    std::optional<LogindStandIn> logind;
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
    logind->stop_logind();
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
