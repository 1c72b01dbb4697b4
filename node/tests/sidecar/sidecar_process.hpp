#pragma once
// The real ozra-sidecar as a child process: arguments and a chosen
// environment in, standard output and error read from pipes line by line as
// the desktop shell reads them. Every wait is for a line or the end of the
// process, bounded generously; nothing waits for a fixed time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ozra::test {

inline constexpr std::chrono::milliseconds PROCESS_BOUND{60'000};

struct ExitStatus {
    bool exited = false;  // ended by exit (not a signal)
    int code = -1;        // exit status, or the signal number
};

class SidecarProcess {
public:
    // Starts the binary with `args`; the environment is exactly `env` plus PATH.
    SidecarProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
    ~SidecarProcess();  // kills a child still running
    SidecarProcess(const SidecarProcess&) = delete;
    SidecarProcess& operator=(const SidecarProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

    // The next standard-output line (without LF) that `match` accepts; lines
    // passed over are kept in out_lines(). None when the output ended first.
    std::optional<std::string> wait_for_out(const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds bound = PROCESS_BOUND);
    // Likewise on standard error.
    std::optional<std::string> wait_for_err(const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds bound = PROCESS_BOUND);

    struct Banner {
        std::vector<std::string> lines;  // the five lines
        std::uint16_t operator_port = 0;
        std::uint16_t p2p_port = 0;
        std::uint16_t public_port = 0;   // 0 when disabled
        std::chrono::steady_clock::duration elapsed{};  // from the start of the process
    };
    // Waits for the five banner lines; throws when the process ends first.
    Banner wait_for_banner(std::chrono::milliseconds bound = PROCESS_BOUND);

    void signal(int number);
    // Reads both streams to their end, then reaps the child.
    ExitStatus wait_exit(std::chrono::milliseconds bound = PROCESS_BOUND);

    const std::vector<std::string>& out_lines() const { return out_.lines; }
    const std::vector<std::string>& err_lines() const { return err_.lines; }
    // The exact bytes of standard output so far.
    const std::string& out_bytes() const { return out_.bytes; }

private:
    struct Stream {
        int fd = -1;
        std::string bytes;
        std::string partial;
        std::vector<std::string> lines;
        std::size_t consumed = 0;  // lines already handed out by a wait
        bool ended = false;
    };
    // Reads whatever is ready on either stream within the bound; false when
    // nothing more can come (both ended) or the bound passed.
    bool pump(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> wait_for(Stream& stream, const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds bound);

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    Stream out_;
    Stream err_;
    std::optional<ExitStatus> status_;
};

// The ozra-sidecar binary the build made.
std::filesystem::path sidecar_path();

// The port at the end of "...:PORT" (a banner address).
std::uint16_t port_of(const std::string& text);

// The whole answer (head and body) to one GET on 127.0.0.1:port, asking the
// server to close the connection after it.
std::string http_get(std::uint16_t port, const std::string& target);

// The resident memory of a process (VmRSS), in KiB.
long resident_kib(pid_t pid);
// The most resident memory the process has held since it started (VmHWM), in
// KiB: the kernel's own peak, which no sampling can miss.
long peak_resident_kib(pid_t pid);

// Whether another process holds node.lock of the directory.
bool data_dir_locked(const std::filesystem::path& data_dir);

// The lines, each ended by LF: a failure message from a stream's lines.
std::string joined(const std::vector<std::string>& lines);

// Stops a running node with SIGTERM and expects the clean end.
void stop_cleanly(SidecarProcess& node);

}  // namespace ozra::test
