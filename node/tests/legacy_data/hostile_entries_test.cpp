// Whatever stands in the data directory under the name of a file the node
// reads, the reader answers within a bounded time with a clear error or the
// file's default: never a hang on a FIFO, never an endless read of a device,
// never a crash. Each case runs in a child process, so that a hang is caught
// by the deadline and a crash by the child's status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "adapters/consensus_local_state/instance_id.hpp"
#include "adapters/consensus_local_state/mempool_file.hpp"
#include "adapters/consensus_local_state/preferences.hpp"
#include "json/json.hpp"
#include "legacy_data/archive.hpp"
#include "support/temp_dir.hpp"

namespace ozra {
namespace {

namespace fs = std::filesystem;
namespace local = adapters::consensus_local_state;
using test::TempDir;
using test::write_file;

// Generous for a read that must not wait at all.
constexpr int DEADLINE_MS = 20'000;

template <class T>
std::string shown(const Outcome<T>& outcome, const std::function<std::string(const T&)>& ok) {
    return outcome ? "ok " + ok(*outcome) : "error: " + outcome.error().chain();
}

struct Reader {
    const char* file;
    std::uint64_t limit;  // 0: the file has no limit of its own
    std::string default_result;
    std::function<std::string(const fs::path& dir)> read;
};

const Reader readers[] = {
    {"mining.json", 4096, "ok none",
     [](const fs::path& d) {
         return shown<std::optional<local::MiningPreference>>(
             local::load_mining(d / "mining.json"), [](const auto& p) { return p ? json::to_json(*p) : "none"; });
     }},
    {"p2p.json", 4096, "ok default",
     [](const fs::path& d) {
         return shown<local::P2pPreference>(local::load_p2p(d), [](const auto& p) {
             return p == local::P2pPreference{false, 9444, std::nullopt} ? "default" : json::to_json(p);
         });
     }},
    {"config.json.backup", 1'048'576, "ok default",
     [](const fs::path& d) {
         return shown<local::P2pPreference>(local::load_p2p(d), [](const auto& p) {
             return p == local::P2pPreference{false, 9444, std::nullopt} ? "default" : json::to_json(p);
         });
     }},
    {"pool.json", 4096, "ok default",
     [](const fs::path& d) {
         return shown<local::PoolPreference>(local::load_pool(d), [](const auto& p) {
             return p == local::PoolPreference{false, 3333, local::PoolMode::solo, 0} ? "default" : json::to_json(p);
         });
     }},
    {"mempool.json", 67'108'864, "ok empty",
     [](const fs::path& d) {
         return shown<local::MempoolSnapshot>(local::load_mempool(d / "mempool.json"), [](const auto& s) {
             return s == local::MempoolSnapshot{} ? "empty" : json::to_json(s);
         });
     }},
    {"instance-id", 512, "ok created",
     [](const fs::path& d) {
         return shown<std::string>(local::load_or_create_instance_id(d), [&](const std::string& id) {
             return id.size() == 32 && test::read_file(d / "instance-id") == id ? "created" : id;
         });
     }},
    {"wallet.json", 4'194'304, "ok nothing moved",
     [](const fs::path& d) {
         return shown<std::vector<legacy_data::MovedFile>>(legacy_data::archive(d), [](const auto& moved) {
             return moved.empty() ? "nothing moved" : std::to_string(moved.size()) + " moved";
         });
     }},
    {"chain.sqlite3", 0, "ok nothing moved",
     [](const fs::path& d) {
         return shown<std::vector<legacy_data::MovedFile>>(legacy_data::archive(d), [](const auto& moved) {
             return moved.empty() ? "nothing moved" : std::to_string(moved.size()) + " moved";
         });
     }},
};

// The context a reader puts around a failure to read its file.
std::string read_failure(const Reader& reader, const fs::path& path, const std::string& cause) {
    const std::string name = reader.file;
    if (name == "wallet.json") return "error: reading existing wallet file " + path.string() + ": " + cause;
    if (name == "chain.sqlite3") return "error: inspecting existing chain database " + path.string() + ": " + cause;
    return "error: reading " + path.string() + ": " + cause;
}

void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Runs the read in a child and answers what it printed, or why it gave nothing.
std::string read_in_child(const Reader& reader, const fs::path& dir) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string result = reader.read(dir);
        const bool whole = ::write(pipe_fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
        ::_exit(whole ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    std::string result;
    bool timed_out = false;
    while (true) {
        pollfd waiting{pipe_fds[0], POLLIN, 0};
        if (::poll(&waiting, 1, DEADLINE_MS) != 1) {
            timed_out = true;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (timed_out) return "hung";
    if (WIFSIGNALED(status)) return "crashed with signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return result;
}

TEST(HostileDataDirectoryEntries, EveryReaderAnswersInTime) {
    const bool root = ::geteuid() == 0;
    for (const Reader& reader : readers) {
        const bool chain = std::string(reader.file) == "chain.sqlite3";
        struct Entry {
            const char* name;
            std::function<void(const fs::path&)> make;
            std::string expected;  // "{cause}" results are wrapped in the reader's context
        };
        const Entry entries[] = {
            {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "{cause}not a regular file"},
            {"socket", make_socket, "{cause}No such device or address (os error 6)"},
            {"directory", [](const fs::path& p) { fs::create_directory(p); }, "{cause}Is a directory (os error 21)"},
            {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
             "{cause}not a regular file"},
            {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); },
             reader.default_result},
            // Reading at offset 0 of a process's memory fails even for root: a
            // regular file by its metadata that cannot be read.
            {"link to an unreadable kernel file", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); },
             // SQLite words the failure of its own reads.
             chain ? "{cause}disk I/O error" : "{cause}Input/output error (os error 5)"},
            {"file without read permission",
             [](const fs::path& p) {
                 write_file(p, "{}");
                 fs::permissions(p, fs::perms::none);
             },
             root ? "" : "{cause}Permission denied (os error 13)"},
            {"file one byte over the limit",
             [&](const fs::path& p) {
                 write_file(p, "");
                 fs::resize_file(p, reader.limit + 1);  // sparse: costs no disk
             },
             reader.limit ? "error: {path} exceeds " + std::to_string(reader.limit) + " bytes" : ""},
        };
        for (const Entry& entry : entries) {
            if (entry.expected.empty()) continue;  // not applicable to this file, or as root
            SCOPED_TRACE(std::string(reader.file) + ", " + entry.name);
            TempDir dir;
            const fs::path path = dir / reader.file;
            entry.make(path);
            std::string expected = entry.expected;
            if (expected.starts_with("{cause}")) expected = read_failure(reader, path, expected.substr(7));
            if (const auto at = expected.find("{path}"); at != std::string::npos)
                expected.replace(at, 6, path.string());
            if (std::string(reader.file) == "wallet.json" && expected.starts_with("error: " + path.string()))
                expected = "error: reading existing wallet file " + path.string() + ": " + expected.substr(7);
            EXPECT_EQ(read_in_child(reader, dir.path()), expected);
        }
    }
}

}  // namespace
}  // namespace ozra
