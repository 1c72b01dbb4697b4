#pragma once
// Captures what the process writes to standard error while the object lives,
// so that a test can wait for a task's error line as its event.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ozra::app::node_tasks::test {

class StderrLines {
public:
    StderrLines() {
        if (::pipe(fds_) != 0) return;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
        ::close(fds_[1]);
        reader_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
                grew_.notify_all();
            }
        });
    }
    ~StderrLines() { stop(); }
    StderrLines(const StderrLines&) = delete;
    StderrLines& operator=(const StderrLines&) = delete;

    // Puts standard error back; what was captured stays readable.
    void stop() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        reader_.join();
        ::close(fds_[0]);
    }

    // Waits until the captured text contains `needle`; false after `bound`.
    bool wait_for(std::string_view needle, std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, bound, [&] { return text_.find(needle) != std::string::npos; });
    }

    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    int fds_[2]{-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string text_;
};

}  // namespace ozra::app::node_tasks::test
