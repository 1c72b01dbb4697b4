#pragma once
// What the desktop tests share: a private network namespace and home
// directory per test process, bounded waits, a plain HTTP client for the
// node's listener and the paths of the node programs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ozra::desktop::testing {

inline constexpr std::chrono::seconds WAIT_BOUND{60};

// Moves this process into a network namespace of its own with loopback up
// (once per process); false when that is not permitted.
bool enter_private_network();

// A fresh HOME (XDG_DATA_HOME unset) for this test, removed afterwards.
class PrivateHome {
public:
    PrivateHome();
    ~PrivateHome();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls `done` every 20 ms until it holds or the bound passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = WAIT_BOUND);

// The status code of a request to 127.0.0.1:8080, or nullopt when none came.
std::optional<int> http_status(const std::string& method, const std::string& path,
                               const std::optional<std::string>& bearer);

// The real node program copied beside the test program.
std::filesystem::path real_sidecar();
// The scripted stand-in node (its behaviour chosen by OZRA_STAND_IN).
std::filesystem::path stand_in_node();

// /proc/<pid>/cmdline split at NUL, and /proc/<pid>/environ likewise.
std::vector<std::string> process_arguments(int pid);
std::vector<std::string> process_environment(int pid);
// The link targets of /proc/<pid>/fd/*.
std::vector<std::string> process_descriptors(int pid);
// True when the process no longer runs (absent or a zombie).
bool process_gone(int pid);

}  // namespace ozra::desktop::testing

namespace ozra::desktop::testing {

// The children of every thread of this process that have not ended.
std::vector<int> running_children();

}  // namespace ozra::desktop::testing
