#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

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

void read_until_end(UniqueFd out, UniqueFd err, const ChildProcess& process, EventSink sink) {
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
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.pidfd.get()), &info, WEXITED) != 0) {
        if (errno == EINTR) continue;
        sink(ProcessError{os_text("could not wait for the node process", errno)});
        break;
    }
    Terminated end;
    end.signalled = process.signalled.load();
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

// Everything the child needs between fork and exec, made beforehand: only
// async-signal-safe calls may run in the child of a threaded process.
struct ExecPlan {
    pid_t parent = 0;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Close-on-exec; the child writes its errno here when it cannot run the program.
    int report_fd = -1;
    const char* directory = nullptr;
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

[[noreturn]] void fail_in_child(int report_fd, int error) {
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Above the standard streams and fd 3, so that no dup2 below overwrites a source.
int lift(int fd, int report_fd) {
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (lifted < 0) fail_in_child(report_fd, errno);
    return lifted;
}

[[noreturn]] void run_child(const ExecPlan& plan) {
    // The parent's handlers mean nothing here; every signal is blocked
    // (inherited from the spawning thread) until they are back to default.
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(number, &action, nullptr);
    }
    // The node ends cleanly with its desktop, however the desktop ends. A
    // desktop already gone before this call sends nothing: do not start.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(plan.report_fd, errno);
    if (::getppid() != plan.parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int report = lift(plan.report_fd, plan.report_fd);
    const int in = lift(plan.stdin_fd, report);
    const int out = lift(plan.stdout_fd, report);
    const int err = lift(plan.stderr_fd, report);
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        fail_in_child(report, errno);
    }
    if (::dup3(report, 3, O_CLOEXEC) < 0) fail_in_child(report, errno);
    report = 3;
    // Whatever the desktop holds (the sleep inhibitor above all) stays with it.
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) fail_in_child(report, errno);
    if (::chdir(plan.directory) != 0) fail_in_child(report, errno);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_in_child(report, errno);
}

// The one thread that forks the node. The parent-death signal follows the
// thread that forked, not the process: a node forked by a worker thread
// would be stopped when that worker ends. This thread lives as long as the
// program, and it blocks every signal, which its children inherit.
class Forker {
public:
    static Forker& instance() {
        // Never destroyed: the thread must outlive every node it started.
        static Forker* const forker = new Forker;
        return *forker;
    }

    // Forks and execs on the forker thread; the child's pid, or the errno of the failure.
    Result<pid_t, int> run(const ExecPlan& plan) {
        std::packaged_task<Result<pid_t, int>()> job([&plan] { return fork_and_exec(plan); });
        auto result = job.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return result.get();
    }

private:
    Forker() : thread_([this] { serve(); }) {}

    void serve() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::packaged_task<Result<pid_t, int>()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    static Result<pid_t, int> fork_and_exec(ExecPlan plan) {
        plan.parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return unexpected(errno);
        if (pid == 0) run_child(plan);
        return pid;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<Result<pid_t, int>()>> jobs_;
    std::thread thread_;
};

}  // namespace

bool ChildHandle::signal(int signal_number) const {
    if (signal_number != 0) process_->signalled.store(true);
    return ::pidfd_send_signal(process_->pidfd.get(), signal_number, nullptr, 0) == 0;
}

bool ChildHandle::wait_ended(std::chrono::milliseconds timeout) const {
    pollfd fd{process_->pidfd.get(), POLLIN, 0};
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
    auto report = make_pipe();
    if (!report) return unexpected(report.error());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(request);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    ExecPlan plan;
    plan.stdin_fd = in->read.get();
    plan.stdout_fd = out->write.get();
    plan.stderr_fd = err->write.get();
    plan.report_fd = report->write.get();
    plan.directory = request.working_directory.c_str();
    plan.program = request.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    const auto forked = Forker::instance().run(plan);
    wipe(env);
    const std::string cannot_start = "could not start " + request.program;
    if (!forked) return unexpected(os_text(cannot_start.c_str(), forked.error()));
    const pid_t pid = *forked;
    in->read = UniqueFd();
    out->write = UniqueFd();
    err->write = UniqueFd();
    report->write = UniqueFd();
    // Nothing arrives once the program runs: the report end closes at exec.
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report->read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
        ::waitpid(pid, nullptr, 0);
        return unexpected(os_text(cannot_start.c_str(), got == sizeof child_error ? child_error : EIO));
    }

    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int error = errno;
        // Not yet reaped, so the id is still this child's.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return unexpected(os_text("could not open the node's process descriptor", error));
    }
    auto process = std::make_shared<ChildProcess>(UniqueFd(pidfd));
    std::thread reader([out = std::move(out->read), err = std::move(err->read), process,
                        sink = std::move(sink)]() mutable {
        read_until_end(std::move(out), std::move(err), *process, std::move(sink));
    });
    return SpawnedChild{ChildHandle(pid, std::move(process), std::move(in->write)), std::move(reader)};
}

}  // namespace ozra::desktop
