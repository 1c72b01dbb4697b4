/*
 * Runs the node as a child process and turns its two output pipes into lines that tests can wait
 * for. The constructor forks and executes the binary; pump then reads both pipes, and the wait
 * functions search the lines it has stored. Each stream has a cursor, so a line passed over by one
 * wait is not offered to a later one. wait_exit drains both pipes, reaps the child and stores the
 * status, which tells the destructor that there is nothing left to kill.
 */
#include "sidecar/sidecar_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/raw_socket.hpp"

namespace ozra::test {

namespace {

// Keeps the pipes' read ends out of executed children, both this one and later ones started by the
// same test.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

std::filesystem::path sidecar_path() { return OZRA_SIDECAR_PATH; }

SidecarProcess::SidecarProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe() failed");
    for (int fd : {out_pipe[0], err_pipe[0]}) set_cloexec(fd);

    // The strings are complete before data() is taken: execve needs pointers that stay valid, and
    // growing a vector afterwards could move them. Building them before fork also leaves the child
    // with plain system calls.
    std::vector<std::string> argv_text{sidecar_path().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
    // Sanitizer settings of the test run reach the child too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork() failed");
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // Standard input reads as ended. If execve fails, _exit gives status 127 without running
        // the parent's exit handlers in the child.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // With the write ends closed in the parent, the pipes report their end once the child's copies
    // are gone; otherwise pump would never see it.
    out_.fd = out_pipe[0];
    err_.fd = err_pipe[0];
}

// Without a stored status the child has not been reaped, so it is killed and waited for, which
// leaves no zombie behind.
SidecarProcess::~SidecarProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    for (int fd : {out_.fd, err_.fd})
        if (fd >= 0) ::close(fd);
}

// One round of poll over the streams still open. Reading both, whichever one a caller waits on,
// keeps the child from blocking on a full pipe.
bool SidecarProcess::pump(std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> wanted;
    std::vector<Stream*> streams;
    for (Stream* s : {&out_, &err_}) {
        if (s->ended) continue;
        wanted.push_back(pollfd{s->fd, POLLIN, 0});
        streams.push_back(s);
    }
    if (wanted.empty()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(wanted.data(), wanted.size(), static_cast<int>(left.count()));
    // An interrupted poll counts as progress; the caller comes back with the same absolute
    // deadline, so the bound does not grow.
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].revents == 0) continue;
        Stream& s = *streams[i];
        char buffer[65536];
        const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
        if (n <= 0) {
            s.ended = true;
            if (!s.partial.empty()) s.lines.push_back(std::move(s.partial));
            s.partial.clear();
            continue;
        }
        s.bytes.append(buffer, static_cast<std::size_t>(n));
        s.partial.append(buffer, static_cast<std::size_t>(n));
        // A read can end in the middle of a line: ab, LF, cd stores ab and keeps cd, and a
        // following e, LF then completes cde.
        for (std::size_t lf; (lf = s.partial.find('\n')) != std::string::npos;) {
            s.lines.push_back(s.partial.substr(0, lf));
            s.partial.erase(0, lf + 1);
        }
    }
    return true;
}

std::optional<std::string> SidecarProcess::wait_for(Stream& stream,
                                                    const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        while (stream.consumed < stream.lines.size()) {
            const std::string& line = stream.lines[stream.consumed++];
            if (match(line)) return line;
        }
        if (stream.ended || !pump(deadline)) {
            if (stream.consumed < stream.lines.size()) continue;
            return std::nullopt;
        }
    }
}

std::optional<std::string> SidecarProcess::wait_for_out(const std::function<bool(const std::string&)>& match,
                                                        std::chrono::milliseconds bound) {
    return wait_for(out_, match, bound);
}

std::optional<std::string> SidecarProcess::wait_for_err(const std::function<bool(const std::string&)>& match,
                                                        std::chrono::milliseconds bound) {
    return wait_for(err_, match, bound);
}

// Takes the digits after the last colon, so a text ending in :8080/x gives 8080. Without a colon
// the result is 0; a colon with no digit after it makes stoul throw.
std::uint16_t port_of(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return 0;
    std::size_t end = colon + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1, end - colon - 1)));
}

// The bound applies to each of the five lines separately, not to the banner as a whole. Lines
// before the one starting with "OZRA node " are skipped and the next four are taken as they come,
// so their order fixes what the indexes below mean.
SidecarProcess::Banner SidecarProcess::wait_for_banner(std::chrono::milliseconds bound) {
    Banner banner;
    auto first = wait_for_out([](const std::string& line) { return line.starts_with("OZRA node "); }, bound);
    if (!first) {
        std::string err;
        for (const std::string& line : err_.lines) err += line + "\n";
        throw std::runtime_error("the node ended before its banner; standard error:\n" + err);
    }
    banner.lines.push_back(*first);
    for (int i = 0; i < 4; ++i) {
        auto line = wait_for_out([](const std::string&) { return true; }, bound);
        if (!line) throw std::runtime_error("the banner ended early");
        banner.lines.push_back(*line);
    }
    banner.elapsed = std::chrono::steady_clock::now() - started_;
    banner.operator_port = port_of(banner.lines[1].substr(0, banner.lines[1].find("/api/status")));
    banner.p2p_port = port_of(banner.lines[3]);
    if (banner.lines[4] != "public wallet endpoint: disabled") banner.public_port = port_of(banner.lines[4]);
    return banner;
}

// Call this before wait_exit has reaped the child, since the system may reuse the number
// afterwards.
void SidecarProcess::signal(int number) { ::kill(pid_, number); }

ExitStatus SidecarProcess::wait_exit(std::chrono::milliseconds bound) {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Draining first lets a child with much output finish, and leaves the full output in the line
    // lists. On a timeout status_ stays empty, so the destructor still kills the child.
    while (!(out_.ended && err_.ended)) {
        if (!pump(deadline)) break;
    }
    if (!(out_.ended && err_.ended)) throw std::runtime_error("the node did not end within the bound");
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.code = WTERMSIG(raw);
    }
    status_ = status;
    return status;
}

bool data_dir_locked(const std::filesystem::path& data_dir) {
    // No O_CREAT: a missing file counts as unlocked, and the check leaves no file behind. A lock
    // gained by flock here is released by the close.
    const int fd = ::open((data_dir / "node.lock").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

namespace {

long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the blanks after the field name and stops before the unit, so "VmRSS: 1234
        // kB" gives 1234.
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    ADD_FAILURE() << "no " << field << " for " << pid;
    return 0;
}

}  // namespace

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

void stop_cleanly(SidecarProcess& node) {
    node.signal(SIGTERM);
    const ExitStatus status = node.wait_exit();
    EXPECT_TRUE(status.exited) << "signal " << status.code;
    EXPECT_EQ(status.code, 0) << joined(node.err_lines());
}

std::string http_get(std::uint16_t port, const std::string& target) {
    RawSocket client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n\r\n");
    return client.read_until_closed().bytes;
}

}  // namespace ozra::test
