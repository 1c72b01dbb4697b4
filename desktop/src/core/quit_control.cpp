/*
 * Lets an exit go on once nothing is left to stop, and otherwise stops the node on a thread of its
 * own so that the event loop is not blocked meanwhile.
 */
#include "core/quit_control.hpp"

#include <chrono>

namespace ozra::desktop {

QuitControl::QuitControl(Desktop& desktop, std::function<void()> hide_windows, std::function<void(int)> request_exit)
    : desktop_(desktop), hide_windows_(std::move(hide_windows)), request_exit_(std::move(request_exit)) {}

QuitControl::~QuitControl() {
    std::lock_guard lock(thread_mutex_);
    if (quit_thread_.joinable()) quit_thread_.join();
}

bool QuitControl::exit_requested(std::optional<int> code) {
    if (code == RESTART_EXIT_CODE) {
        desktop_.stop_sidecar();
        return true;
    }
    if (!desktop_.stopping_node().load() && !desktop_.node_restarting().load() && !desktop_.sidecar_running()) {
        desktop_.stop_sidecar();
        return true;
    }
    // The exchange lets one request start the quit thread; further requests while it works are
    // simply held back.
    if (desktop_.stopping_node().exchange(true)) return false;
    if (hide_windows_) hide_windows_();
    std::lock_guard lock(thread_mutex_);
    // A quit that started over after a late launch: the earlier thread has finished its work.
    if (quit_thread_.joinable()) quit_thread_.join();
    quit_thread_ = std::thread([this] {
        while (desktop_.node_restarting().load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        desktop_.stop_sidecar();
        // Cleared after the stop and before the new request; otherwise exit_requested would hold
        // that one back too.
        desktop_.stopping_node().store(false);
        request_exit_(0);
    });
    return false;
}

void QuitControl::exiting() {
    desktop_.stop_sidecar();
}

}  // namespace ozra::desktop
