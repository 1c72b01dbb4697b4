#pragma once
// A desktop over a real or stand-in node in a private network and home, with
// every process event it saw recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/desktop.hpp"
#include "core/desktop_files.hpp"
#include "support/desktop_test_support.hpp"

namespace ozra::desktop::testing {

inline constexpr std::string_view TEST_APP_ID = "test.ozra.desktop";

// Holds a switch inside its navigation step until the test opens it.
class NavigationGate {
public:
    Result<void, std::string> pass() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return {};
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, WAIT_BOUND, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

class NodeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enter_private_network()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
        home.emplace();
        ::unsetenv("OZRA_STAND_IN");
    }

    std::filesystem::path data_dir() const { return *desktop_data_dir(TEST_APP_ID); }

    std::unique_ptr<Desktop> make_desktop(std::filesystem::path program, InhibitorSource* inhibitor = nullptr) {
        DesktopConfig config;
        config.sidecar_program = std::move(program);
        config.find_data_dir = [this]() -> Result<std::filesystem::path, std::string> {
            if (fail_next_data_dir.exchange(false)) return unexpected(std::string("the data directory went away"));
            return desktop_data_dir(TEST_APP_ID);
        };
        config.mainnet_peers = "# no peers in a private network\n";
        config.inhibitor = inhibitor;
        config.event_watcher = [this](std::uint64_t generation, const LaunchEvent& event) {
            std::function<void()> first;
            {
                std::lock_guard lock(events_mutex_);
                if (generation >= first_generation_to_watch && !seen_.count(generation)) {
                    first = on_first_event_of_new_launch;
                }
                seen_[generation] = true;
                if (const auto* end = std::get_if<Terminated>(&event)) ends_[generation] = *end;
            }
            if (first) first();
        };
        return std::make_unique<Desktop>(std::move(config));
    }

    // A desktop over the stand-in node that is ready at once and ends on SIGTERM.
    std::unique_ptr<Desktop> ready_stand_in(InhibitorSource* inhibitor = nullptr) {
        ::setenv("OZRA_STAND_IN", "ready", 1);
        auto desktop = make_desktop(stand_in_node(), inhibitor);
        EXPECT_TRUE(desktop->start_up());
        EXPECT_TRUE(wait_ready(*desktop));
        return desktop;
    }

    static bool wait_ready(const Desktop& desktop) {
        return wait_until([&] { return std::holds_alternative<Ready>(desktop.launch_state().launch); });
    }

    std::optional<Terminated> termination(std::uint64_t generation) {
        std::lock_guard lock(events_mutex_);
        const auto found = ends_.find(generation);
        if (found == ends_.end()) return std::nullopt;
        return found->second;
    }

    // Calls `first` on the first event of each launch from `generation` on,
    // on the thread that reads the node's output: set under the lock that
    // thread takes.
    void watch_launches_from(std::uint64_t generation, std::function<void()> first) {
        std::lock_guard lock(events_mutex_);
        first_generation_to_watch = generation;
        on_first_event_of_new_launch = std::move(first);
    }

    // For a new desktop in the same test, whose generations start again at 1.
    void forget_events() {
        std::lock_guard lock(events_mutex_);
        seen_.clear();
        ends_.clear();
    }

    std::size_t terminations() {
        std::lock_guard lock(events_mutex_);
        return ends_.size();
    }

    // The one child process of this test that still runs, or -1.
    static int only_child();

    std::optional<PrivateHome> home;
    std::atomic<bool> fail_next_data_dir{false};
    std::uint64_t first_generation_to_watch = UINT64_MAX;
    std::function<void()> on_first_event_of_new_launch;
    bool old_gone_at_new_launch = false;
    bool network_file_before_ready = true;

private:
    std::mutex events_mutex_;
    std::map<std::uint64_t, bool> seen_;
    std::map<std::uint64_t, Terminated> ends_;
};

}  // namespace ozra::desktop::testing
