/*
 * Runs the sidecar as a child process and follows it through two channels: a pipe for its output
 * and a pidfd for its life. start_node spawns it and waits while a reader thread collects lines,
 * until one of them names the port. `mutex_` guards the lines and the end flag that the two
 * threads share, and `line_` wakes the waiting starter. stop_node signals, waits, reaps and then
 * joins the reader, so a node is to be stopped before the next start. `pidfd_` is -1 while no node
 * is held.
 */
#include "real_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace ozra::desktop::test {
namespace {

constexpr std::string_view READY_PREFIX = "operator API: http://127.0.0.1:";
constexpr std::string_view READY_SUFFIX = "/api/status";
// Bounds both the wait for readiness and the wait for the exit.
constexpr auto BOUND = std::chrono::seconds(60);

// glibc 2.36 declares the pidfd calls without C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `texts`, which
// must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

RealNode::RealNode(std::string marker) : marker_(std::move(marker)) {}

RealNode::~RealNode() {
    if (pidfd_ >= 0) {
        // The kill comes before the join: the reader ends only when the pipe's write end closes,
        // which happens when the node dies. waitid then reaps the child.
        pidfd_send_signal(pidfd_, SIGKILL);
        siginfo_t info{};
        waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
        close(pidfd_);
    }
    if (reader_.joinable()) reader_.join();
}

// Of two overlapping callers only one swaps false for true; the other gets false until
// end_restart().
bool RealNode::try_begin_restart() {
    bool expected = false;
    return restarting.compare_exchange_strong(expected, true);
}

void RealNode::end_restart() { restarting = false; }

void RealNode::read_output(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        partial.append(buffer, static_cast<std::size_t>(got));
        // One read may bring several lines or part of one. The unfinished rest stays in `partial`
        // for the next read, and text without a final newline is not recorded.
        for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
            std::lock_guard lock(mutex_);
            lines_.push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
            line_.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    // Set after the last line was stored, so a waiter that sees the flag can also see all the
    // lines.
    output_ended_ = true;
    line_.notify_all();
}

DesktopResult<bool> RealNode::start_node() {
    ++starts_;
    // The former reader must be done before the lines are cleared, or it could still add old
    // output or set the end flag for the new run.
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
        output_ended_ = false;
    }
    int out[2];
    // O_CLOEXEC keeps the two pipe descriptors out of the child; the copy that dup2 makes as its
    // stdout stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return unexpected(std::string("pipe failed"));
    std::vector<std::string> args{
        OZRA_SIDECAR_PATH, "--network",   "testnet", "--data-dir",  (home_.path() / "data").string(),
        "--http",          "127.0.0.1:0", "--p2p",   "127.0.0.1:0", "--no-bootstrap-peers"};
    std::vector<std::string> env{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"};
    // Sanitizer settings of the test run reach the node too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (home_.path() / "node-stderr.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    auto argv = pointers(args);
    auto envp = pointers(env);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end too, the reader would never see the end of the output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return unexpected(std::string("could not spawn the node"));
    }
    pidfd_ = pidfd_open(pid_);
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });

    std::unique_lock lock(mutex_);
    // Kept across wake-ups, so each line is looked at once.
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    for (;;) {
        for (; seen < lines_.size(); ++seen) {
            const std::string& l = lines_[seen];
            if (l.starts_with(READY_PREFIX) && l.ends_with(READY_SUFFIX)) {
                // stoi stops at the first character that is no digit: "40123/api/status" gives
                // 40123.
                port_ = static_cast<std::uint16_t>(std::stoi(l.substr(READY_PREFIX.size())));
                return true;
            }
        }
        // Tested after the scan, so a ready line printed just before the exit still counts.
        if (output_ended_) return unexpected(std::string("the node process stopped"));
        if (line_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return unexpected(std::string("the node did not become ready"));
        }
    }
}

DesktopResult<bool> RealNode::stop_node() {
    ++stops_;
    // Stopping when no node is held succeeds, though the call is still counted.
    if (pidfd_ < 0) return true;
    if (pidfd_send_signal(pidfd_, SIGTERM) != 0) return unexpected(std::string("SIGTERM failed"));
    // A pidfd becomes readable when its process ends.
    pollfd pfd{pidfd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(BOUND).count())) != 1) {
        return unexpected(std::string("the node did not stop"));
    }
    siginfo_t info{};
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    // An exit gives its own status, a signal 128 plus its number: SIGKILL, 9, gives 137.
    last_exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    close(pidfd_);
    pidfd_ = -1;
    if (reader_.joinable()) reader_.join();
    return true;
}

bool RealNode::serving() const {
    if (pidfd_ < 0 || port_ == 0) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

void RealNode::exit_and_relaunch(std::string program) {
    std::vector<std::string> args{program};
    std::vector<std::string> env{"OZRA_TEST_MARKER=" + marker_, "PATH=/usr/bin:/bin"};
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return;
    int status = 0;
    // Waits here, so the status is known when the call returns. It is -1 if a signal ended the
    // program and stays unset if the spawn failed.
    waitpid(child, &status, 0);
    relaunch_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ozra::desktop::test
