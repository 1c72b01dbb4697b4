#pragma once
// The node as a child process: started by its path (never looked up on PATH)
// with piped standard streams, signalled only through its process descriptor
// so that a recycled process id is never hit, and watched by one reader thread
// that reads both output pipes to their end, cuts them into lines and then
// reaps the process.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "core/node_launch.hpp"
#include "core/output_lines.hpp"

namespace ozra::desktop {

struct SpawnRequest {
    std::string program;
    std::string working_directory;
    std::vector<std::string> arguments;
    // One variable set on top of the inherited environment, for the child only.
    std::string variable_name;
    std::string variable_value;
};

// What the handle and the reader thread share about one process.
struct ChildProcess {
    explicit ChildProcess(UniqueFd descriptor) : pidfd(std::move(descriptor)) {}
    UniqueFd pidfd;
    // Set before the handle sends a signal, so that the end it causes is told
    // apart from an end of the process's own.
    std::atomic<bool> signalled{false};
};

class ChildHandle {
public:
    ChildHandle(pid_t pid, std::shared_ptr<ChildProcess> process, UniqueFd stdin_pipe)
        : pid_(pid), process_(std::move(process)), stdin_(std::move(stdin_pipe)) {}

    pid_t pid() const { return pid_; }
    // False when the signal could not be sent (among others: the process was reaped).
    bool signal(int signal_number) const;
    // True once the process has ended, waiting at most `timeout`.
    bool wait_ended(std::chrono::milliseconds timeout) const;

private:
    pid_t pid_;
    std::shared_ptr<ChildProcess> process_;
    // Held only so that the child's standard input stays open while the handle lives.
    UniqueFd stdin_;
};

struct SpawnedChild {
    ChildHandle handle;
    // Delivers every output line, then the termination, to the sink; ends after that.
    std::thread reader;
};

Result<SpawnedChild, std::string> spawn_child(const SpawnRequest& request, EventSink sink);

}  // namespace ozra::desktop
