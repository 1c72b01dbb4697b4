/*
 * Starts child processes and follows them to their end. spawn_program leaves a child running with
 * its output in a log, and wait_exit later collects its status; run_program instead reads
 * everything a child prints and then waits for it. LogindStandIn uses both: it starts a private
 * bus, then a mock logind on it, and asks through busctl until the mock answers. The environment
 * variable with the bus address links these steps.
 */
#include "support/test_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/desktop_test_support.hpp"

extern char** environ;

namespace ozra::desktop::testing {
namespace {

// Values of 0 and below are skipped because kill reads them as process groups, and -1 as every
// process it may signal. The wait keeps the child from staying a zombie.
void end_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

pid_t spawn_program(const std::vector<std::string>& command, const std::filesystem::path& output) {
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending lets the bus and logind share one log without overwriting each other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the open, since it copies the descriptor that the open put in place.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

ProgramOutput run_program(const std::vector<std::string>& command) {
    ProgramOutput result;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // Reading comes before waiting: a child that prints more than the pipe holds would block, and
    // never exit, if nobody read.
    if (r == 0) {
        char buffer[512];
        for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
            if (got > 0) result.text.append(buffer, static_cast<std::size_t>(got));
            else if (errno != EINTR) break;
        }
    }
    ::close(pipe_fds[0]);
    if (r != 0) return result;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGTERM (15) gives 128 + 15 = 143.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return result;
}

// A successful call reaps the child, so it works once per pid; a second call finds nothing and
// returns nullopt after the full bound.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
    std::optional<int> status;
    wait_until(
        [&] {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        bound);
    return status;
}

// The kernel lists children under the thread that created them, so each thread's list is read.
// Processes may vanish meanwhile, hence the error codes instead of exceptions.
int node_of(pid_t parent) {
    int node = -1;
    wait_until([&] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
            std::ifstream in(task.path() / "children");
            int pid = 0;
            while (in >> pid) {
                std::error_code ignored;
                const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
                if (exe.filename() == "ozra-sidecar" && !process_gone(pid)) node = pid;
            }
        }
        return node > 0;
    });
    return node;
}

// Each step needs the one before: the socket must exist before logind connects, and the address
// must be set before logind inherits the environment. An early return leaves started_ false.
LogindStandIn::LogindStandIn(const std::filesystem::path& dir) {
    const auto socket = dir / "system_bus";
    const std::string address = "unix:path=" + socket.string();
    const auto log = dir / "logind-stand-in.log";
    bus_ = spawn_program({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address}, log);
    if (bus_ <= 0 || !wait_until([&] { return std::filesystem::exists(socket); })) return;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    logind_ = spawn_program({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, log);
    // busctl prints the reply's type and then the number of entries, so this text means that
    // logind answered with an empty list.
    started_ = logind_ > 0 && wait_until([&] { return inhibitors().starts_with("a(ssssuu) 0"); });
}

// logind goes before the bus it is connected to.
LogindStandIn::~LogindStandIn() {
    stop_logind();
    end_process(bus_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

void LogindStandIn::stop_logind() {
    end_process(logind_);
    // Makes the later call from the destructor do nothing, so a pid already reaped is not
    // signalled.
    logind_ = -1;
}

// Finds the bus through DBUS_SYSTEM_BUS_ADDRESS, which the constructor sets. busctl's error
// messages end up in the same text.
std::string LogindStandIn::inhibitors() {
    return run_program({"/usr/bin/busctl", "--system", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager", "ListInhibitors"})
        .text;
}

}  // namespace ozra::desktop::testing
