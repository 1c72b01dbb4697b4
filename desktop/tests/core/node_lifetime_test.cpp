// How a node's end reaches the desktop: an end of the node's own releases the
// idle inhibitor and is reported, an end the desktop asked for is not; and a
// node started from a worker thread outlives that thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/commands.hpp"
#include "core/node_fixture.hpp"

namespace ozra::desktop {
namespace {

using namespace testing;

// Counts the holds that are alive.
class CountingInhibitor final : public InhibitorSource {
public:
    // The hold refers to this object's counter rather than owning it, so the inhibitor must
    // outlive each hold it gives out.
    Result<std::unique_ptr<InhibitorHold>, std::string> acquire(std::string_view) override {
        class Hold final : public InhibitorHold {
        public:
            explicit Hold(std::atomic<int>& live) : live_(live) { ++live_; }
            ~Hold() override { --live_; }

        private:
            std::atomic<int>& live_;
        };
        return std::unique_ptr<InhibitorHold>(std::make_unique<Hold>(live));
    }
    std::atomic<int> live{0};
};

// A missing file reads as an empty string, so a caller can poll for content before the file
// exists.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// False while no reader has the FIFO open.
bool write_to_fifo(const std::filesystem::path& fifo, std::string_view line) {
    // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody reads it, where a plain
    // open would block the test; the caller polls instead.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written;
}

// Runs one desktop per case, ends its node in that case's way, waits until the end is recorded,
// then compares the launch state, the live holds and the reported generations.
TEST_F(NodeFixture, OnlyAnEndOfTheNodesOwnReleasesTheHoldAndIsReported) {
    struct Case {
        const char* name;
        const char* mode;
        bool ready_first;
        // The node argument is -1 in a case that does not wait for readiness, so such a case must
        // not signal it.
        std::function<void(NodeFixture&, Desktop&, int node)> end;
        NodeLaunch after;
        bool reported;
        int holds_after;
    };
    const std::string go = (home->path() / "go").string();
    const std::vector<Case> cases = {
        {"killed behind the desktop's back", "ready", true, [](auto&, Desktop&, int node) { ::kill(node, SIGKILL); },
         Failed{"the node process stopped"}, true, 0},
        {"terminated by someone else", "ready", true, [](auto&, Desktop&, int node) { ::kill(node, SIGTERM); },
         Failed{"the node process stopped"}, true, 0},
        {"fails with an error after readiness", "fail-after-ready", true,
         [&](auto&, Desktop&, int) { std::ofstream{go}; }, Failed{"disk full"}, true, 0},
        {"fails before readiness", "fail", false, [](auto&, Desktop&, int) {}, Failed{"disk full"}, true, 0},
        {"stopped by the desktop", "ready", true, [](auto&, Desktop& desktop, int) { desktop.stop_sidecar(); },
         Failed{"the node process stopped"}, false, 0},
        {"replaced by a network switch", "ready", true,
         [](NodeFixture& fixture, Desktop& desktop, int) {
             // The switch starts a second node, so the old node's hold is gone and the new one's
             // is counted: one hold, not zero or two.
             EXPECT_TRUE(desktop.switch_network("testnet"));
             EXPECT_TRUE(fixture.wait_ready(desktop));
         },
         Ready{}, false, 1},
    };
    ::setenv("OZRA_STAND_IN_GO", go.c_str(), 1);
    ::setenv("OZRA_STAND_IN_ERROR", "disk full", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a file left by an earlier case would already be there when the next node
        // starts.
        std::filesystem::remove(go);
        ::setenv("OZRA_STAND_IN", c.mode, 1);
        // Otherwise an end recorded for the same generation of an earlier desktop would satisfy
        // the wait for this one.
        forget_events();
        // The inhibitor, the mutex and the vector are declared before the desktop so that they are
        // destroyed after it; the holds and the end notice refer to them.
        CountingInhibitor inhibitor;
        std::mutex mutex;
        std::vector<std::uint64_t> reported;
        auto desktop = make_desktop(stand_in_node(), &inhibitor);
        desktop->set_node_end_notice([&](std::uint64_t generation) {
            std::lock_guard lock(mutex);
            reported.push_back(generation);
        });
        ASSERT_TRUE(desktop->start_up());
        // Read before the end is caused: a switch moves the generation on by two, from 1 to 3 for
        // a new desktop, and the wait below is for the old node's end.
        const auto generation = desktop->launch_state().generation;
        int node = -1;
        if (c.ready_first) {
            ASSERT_TRUE(wait_ready(*desktop));
            EXPECT_EQ(inhibitor.live, 1);
            node = only_child();
            // only_child gives -1 when it finds no single child, and kill with pid -1 would signal
            // every process the test may signal.
            ASSERT_GT(node, 0);
        }
        c.end(*this, *desktop, node);
        // The report comes before the end is recorded.
        ASSERT_TRUE(wait_until([&] { return termination(generation).has_value(); }));
        EXPECT_EQ(desktop->launch_state().launch, c.after);
        EXPECT_EQ(inhibitor.live, c.holds_after);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(reported, c.reported ? std::vector<std::uint64_t>{generation} : std::vector<std::uint64_t>{});
        }
        // Nothing restarts the node; the handle stays for the quit to find.
        EXPECT_EQ(desktop->launch_state().generation, c.after == NodeLaunch(Ready{}) ? generation + 2 : generation);
        desktop->stop_sidecar();
        EXPECT_EQ(inhibitor.live, 0);
    }
}

TEST_F(NodeFixture, NodeStartedBySwitchOnAWorkerThreadOutlivesThatThread) {
    ::setenv("OZRA_STAND_IN", "witness", 1);
    ::setenv("OZRA_STAND_IN_DIR", home->path().c_str(), 1);
    auto desktop = make_desktop(stand_in_node());
    ASSERT_TRUE(desktop->start_up());
    ASSERT_TRUE(wait_ready(*desktop));

    Commands commands(*desktop, nullptr, nullptr);
    // Carries the replying thread's id along with the outcome, so the test can watch that thread
    // end.
    std::promise<std::pair<bool, pid_t>> replied;
    commands.dispatch(Page::node, "switch_desktop_network", R"({"network":"testnet"})",
                      [&](CommandResult result) { replied.set_value({result.has_value(), ::gettid()}); });
    auto reply = replied.get_future();
    ASSERT_EQ(reply.wait_for(WAIT_BOUND), std::future_status::ready);
    const auto [switched, worker] = reply.get();
    ASSERT_TRUE(switched);
    ASSERT_TRUE(wait_ready(*desktop));
    const int node = only_child();
    ASSERT_GT(node, 0);

    // The worker ends after its reply; once its task is gone, any signal tied
    // to its end has been sent.
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(worker)); }));
    const auto base = home->path() / std::to_string(node);
    ASSERT_TRUE(wait_until([&] { return write_to_fifo(base.string() + ".fifo", "after the worker\n"); }));
    ASSERT_TRUE(wait_until([&] { return read_text(base.string() + ".log").ends_with("\n"); }));
    EXPECT_EQ(read_text(base.string() + ".log"), "after the worker\n");
    EXPECT_FALSE(process_gone(node));
}

}  // namespace
}  // namespace ozra::desktop
