#pragma once
// A node slot for the updater tests that records what the updater asked of
// it and answers as a test sets it up; a stop can be held open to overlap
// two installs.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "core/update_service.hpp"

namespace ozra::desktop::test {

class FakeNode : public NodeControl {
public:
    bool try_begin_restart() override {
        bool expected = false;
        return restarting.compare_exchange_strong(expected, true);
    }
    void end_restart() override { restarting = false; }
    DesktopResult<bool> stop_node() override {
        std::unique_lock lock(mutex_);
        ++stops;
        stop_entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_stop_; });
        running = false;
        if (stop_error) return unexpected(*stop_error);
        return true;
    }
    DesktopResult<bool> start_node() override {
        std::lock_guard lock(mutex_);
        ++starts;
        if (start_error) return unexpected(*start_error);
        running = true;
        return true;
    }
    bool quitting() const override { return quitting_flag; }
    void exit_and_relaunch(std::string program) override {
        std::lock_guard lock(mutex_);
        relaunched = std::move(program);
    }

    // Makes the next stops wait until release_stop().
    void hold_stop() {
        std::lock_guard lock(mutex_);
        hold_stop_ = true;
    }
    void release_stop() {
        std::lock_guard lock(mutex_);
        hold_stop_ = false;
        changed_.notify_all();
    }
    // True once a stop has begun, within the bound.
    bool wait_stop_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return stop_entered_; });
    }

    std::atomic<bool> restarting{false};
    std::atomic<bool> quitting_flag{false};
    std::atomic<int> stops{0};
    std::atomic<int> starts{0};
    std::atomic<bool> running{true};
    std::optional<std::string> stop_error;
    std::optional<std::string> start_error;
    std::optional<std::string> relaunched;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_stop_ = false;
    bool stop_entered_ = false;
};

}  // namespace ozra::desktop::test
