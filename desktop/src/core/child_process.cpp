#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ozra::desktop {
namespace {

std::string os_text(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(os_text("could not create a pipe", errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Cuts one stream into lines; a line over the cap keeps its first bytes.
class LineCutter {
public:
    LineCutter(bool is_stdout, EventSink& sink) : is_stdout_(is_stdout), sink_(sink) {}

    void feed(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                emit();
                continue;
            }
            if (line_.size() < MAX_OUTPUT_LINE) line_.push_back(data[i]);
        }
    }
    void finish() {
        if (!line_.empty()) emit();
    }

private:
    void emit() {
        std::string line = std::move(line_);
        line_.clear();
        if (is_stdout_) {
            sink_(StdoutLine{std::move(line)});
        } else {
            sink_(StderrLine{std::move(line)});
        }
    }

    bool is_stdout_;
    EventSink& sink_;
    std::string line_;
};

void read_until_end(UniqueFd out, UniqueFd err, const UniqueFd& pidfd, EventSink sink) {
    LineCutter cut_out(true, sink);
    LineCutter cut_err(false, sink);
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    LineCutter* cutters[2] = {&cut_out, &cut_err};
    int open_streams = 2;
    char buffer[16 * 1024];
    while (open_streams > 0) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            sink(ProcessError{os_text("could not read the node's output", errno)});
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                cutters[i]->feed(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                cutters[i]->finish();
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    out = UniqueFd();
    err = UniqueFd();
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0) {
        if (errno == EINTR) continue;
        sink(ProcessError{os_text("could not wait for the node process", errno)});
        break;
    }
    Terminated end;
    if (info.si_code == CLD_EXITED) {
        end.exit_code = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        end.signal = info.si_status;
    }
    sink(end);
}

// The inherited environment with `name` replaced by the child's own value.
std::vector<std::string> child_environment(const SpawnRequest& request) {
    std::vector<std::string> env;
    const std::string prefix = request.variable_name + "=";
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::string_view(*entry).starts_with(prefix)) continue;
        env.emplace_back(*entry);
    }
    env.push_back(prefix + request.variable_value);
    return env;
}

void wipe(std::vector<std::string>& env) {
    if (!env.empty()) explicit_bzero(env.back().data(), env.back().size());
}

class SpawnActions {
public:
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

bool ChildHandle::signal(int signal_number) const {
    return ::pidfd_send_signal(pidfd_->get(), signal_number, nullptr, 0) == 0;
}

bool ChildHandle::wait_ended(std::chrono::milliseconds timeout) const {
    pollfd fd{pidfd_->get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

Result<SpawnedChild, std::string> spawn_child(const SpawnRequest& request, EventSink sink) {
    auto in = make_pipe();
    if (!in) return unexpected(in.error());
    auto out = make_pipe();
    if (!out) return unexpected(out.error());
    auto err = make_pipe();
    if (!err) return unexpected(err.error());

    SpawnActions spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, in->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, err->write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&spawn.actions, request.working_directory.c_str());
    // Whatever the desktop holds (the sleep inhibitor above all) stays with it.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(request);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, request.program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp.data());
    wipe(env);
    if (spawned != 0) return unexpected(os_text(("could not start " + request.program).c_str(), spawned));
    in->read = UniqueFd();
    out->write = UniqueFd();
    err->write = UniqueFd();

    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int error = errno;
        // Not yet reaped, so the id is still this child's.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return unexpected(os_text("could not open the node's process descriptor", error));
    }
    auto shared_pidfd = std::make_shared<const UniqueFd>(pidfd);
    std::thread reader([out = std::move(out->read), err = std::move(err->read), shared_pidfd,
                        sink = std::move(sink)]() mutable {
        read_until_end(std::move(out), std::move(err), *shared_pidfd, std::move(sink));
    });
    return SpawnedChild{ChildHandle(pid, std::move(shared_pidfd), std::move(in->write)), std::move(reader)};
}

}  // namespace ozra::desktop
