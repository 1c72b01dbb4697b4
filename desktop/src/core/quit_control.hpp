#pragma once
// The exit rules: an exit while a node is held, a quit is under way or a
// switch/install runs is held back; the first held-back request hides the
// windows and starts the quit thread, which waits for the switch or install,
// stops the node and asks for the exit again. The updater's restart code
// only stops what is left and lets the exit go on.

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/desktop.hpp"

namespace ozra::desktop {

inline constexpr int RESTART_EXIT_CODE = 2147483647;

class QuitControl {
public:
    // `request_exit` asks the event loop (from any thread) for an exit with the code.
    QuitControl(Desktop& desktop, std::function<void()> hide_windows, std::function<void(int)> request_exit);
    ~QuitControl();
    QuitControl(const QuitControl&) = delete;
    QuitControl& operator=(const QuitControl&) = delete;

    // On the event loop's thread for every exit request; true lets the exit go on.
    bool exit_requested(std::optional<int> code);
    // The event loop is about to end.
    void exiting();

private:
    Desktop& desktop_;
    std::function<void()> hide_windows_;
    std::function<void(int)> request_exit_;
    std::mutex thread_mutex_;
    std::thread quit_thread_;
};

}  // namespace ozra::desktop
