#pragma once
// Programs the desktop tests start themselves: the real desktop program, a
// node found among a process's children, and a logind stand-in
// (python3-dbusmock) on a private system bus.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_test_support.hpp"

namespace ozra::desktop::testing {

// Starts `command` (an absolute path first) with both output streams
// appended to `output`; the pid, or -1.
pid_t spawn_program(const std::vector<std::string>& command, const std::filesystem::path& output);

// What a program printed on standard output and error, and its exit status
// (128 + the signal when killed, -1 when it could not be started). The
// command runs without a shell, so no argument is ever read as shell text.
struct ProgramOutput {
    int status = -1;
    std::string text;
};
ProgramOutput run_program(const std::vector<std::string>& command);

// The exit status (128 + the signal when killed) once the child ended within
// the bound, else nullopt.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound = WAIT_BOUND);

// The ozra-sidecar child of `parent`, once there is one, else -1.
int node_of(pid_t parent);

// logind on a system bus of its own, whose socket lies in `dir`;
// DBUS_SYSTEM_BUS_ADDRESS points at it while the stand-in lives.
class LogindStandIn {
public:
    explicit LogindStandIn(const std::filesystem::path& dir);
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    // True once logind answers on the bus.
    bool started() const { return started_; }
    // Ends logind, leaving the bus.
    void stop_logind();
    // The inhibitors logind lists, as busctl prints them.
    static std::string inhibitors();

private:
    pid_t bus_ = -1;
    pid_t logind_ = -1;
    bool started_ = false;
};

}  // namespace ozra::desktop::testing
