/*
 * Gives the desktop tests a private network and home, and ways to look at the node from outside.
 * The network is set up once per test program and then shared, while a home lasts as long as its
 * object. What a process was given and whether it still runs is read from /proc, and a small HTTP
 * client asks the node for a status. Most of these answers change with time, so tests poll them
 * through wait_until.
 */
#include "desktop_test_support.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/executable_dir.hpp"

namespace ozra::desktop::testing {

bool enter_private_network() {
    // The static runs this once and keeps the result, failures included, so later tests stay in
    // the same namespace.
    static const bool entered = [] {
        // Moves the calling thread alone; threads and processes it starts afterwards inherit the
        // namespace, so this must come before them.
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
        ::close(s);
        return up;
    }();
    return entered;
}

PrivateHome::PrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ozra-desktop-home-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path is taken from the pattern
    // afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
}

// Errors are ignored, since a destructor must not throw over a leftover file.
PrivateHome::~PrivateHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The condition is checked at least once, even with a bound of zero, and can overrun the bound by
// its own running time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<int> http_status(const std::string& method, const std::string& path,
                               const std::optional<std::string>& bearer) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 30 seconds apply to each receive, not to the whole exchange.
    timeval timeout{30, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return std::nullopt;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n";
    if (bearer) request += "Authorization: Bearer " + *bearer + "\r\n";
    request += "Content-Length: 0\r\n\r\n";
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        // Zero is a closed connection and a negative value an error or timeout; what has arrived
        // so far is still examined.
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.find("\r\n") != std::string::npos) break;
    }
    ::close(s);
    // The prefix takes 9 characters and the status 3, hence 12: "HTTP/1.1 401 Unauthorized" gives
    // 401.
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return std::nullopt;
    return std::atoi(reply.substr(9, 3).c_str());
}

std::filesystem::path real_sidecar() {
    return *program_beside_self("ozra-sidecar");
}

std::filesystem::path stand_in_node() {
    return std::filesystem::path(OZRA_DESKTOP_TEST_DATA) / "stand_in_node.sh";
}

namespace {

// Each part must end in a null, as /proc writes them; an unreadable file gives an empty list.
std::vector<std::string> nul_separated(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> parts;
    std::string current;
    for (char c : text.str()) {
        if (c == '\0') {
            parts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return parts;
}

}  // namespace

std::vector<std::string> process_arguments(int pid) {
    return nul_separated("/proc/" + std::to_string(pid) + "/cmdline");
}

std::vector<std::string> process_environment(int pid) {
    return nul_separated("/proc/" + std::to_string(pid) + "/environ");
}

std::vector<std::string> process_descriptors(int pid) {
    std::vector<std::string> targets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        targets.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
    }
    return targets;
}

// A zombie counts as gone. The name in parentheses may itself contain spaces or a parenthesis, so
// the state is found from the last one: in "12 (a) b) Z 1" it is the Z.
bool process_gone(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace ozra::desktop::testing

namespace ozra::desktop::testing {

std::vector<int> running_children() {
    std::vector<int> children;
    std::error_code error;
    // The kernel lists children per thread, so all threads are visited; a node started on a worker
    // would otherwise be overlooked.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "children");
        int pid = 0;
        while (in >> pid) {
            if (!process_gone(pid)) children.push_back(pid);
        }
    }
    return children;
}

}  // namespace ozra::desktop::testing
