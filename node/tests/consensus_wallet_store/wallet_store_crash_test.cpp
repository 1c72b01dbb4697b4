// The wallet file under crashes and races: a process killed at any moment of a
// password change leaves the old or the new file, whole and private, and of
// two creators of the same wallet exactly one wins.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_wallet_store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint32_t FAST = WALLET_KDF_MIN_ITERATIONS;

// Key stretching runs several times slower under AddressSanitizer (its
// interceptors sit in OpenSSL's inner loop); that build kills fewer times.
#ifdef __SANITIZE_ADDRESS__
constexpr int KILL_ROUNDS = 4;
#else
constexpr int KILL_ROUNDS = 12;
#endif
const std::string PASSWORDS[2] = {"first crash password", "second crash password"};

// The child of the crash test runs as this test in a freshly executed copy of
// the test program: a forked copy of a sanitized process pays a page fault for
// nearly every allocation. Without its variables it does nothing.
TEST(WalletStoreCrashChild, ChangesThePasswordUntilKilled) {
    const char* wallet = std::getenv("OZRA_CRASH_CHILD_WALLET");
    const char* from_text = std::getenv("OZRA_CRASH_CHILD_FROM");
    const char* fd_text = std::getenv("OZRA_CRASH_CHILD_FD");
    if (!wallet || !from_text || !fd_text) GTEST_SKIP() << "runs only as the crash test's child";
    const int progress = std::atoi(fd_text);
    // Change the password back and forth, one byte per finished change.
    for (int from = std::atoi(from_text);; from = 1 - from) {
        if (!change_password(wallet, PASSWORDS[from], PASSWORDS[1 - from], FAST)) ::_exit(2);
        if (::write(progress, "c", 1) != 1) ::_exit(3);
    }
}

// Waits up to `timeout_ms` for a byte on the pipe; false on timeout or end.
bool read_byte(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
}

// Bytes left in the pipe after the writer is gone.
int drain(int fd) {
    int count = 0;
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) count += static_cast<int>(n);
    return count;
}

TEST(WalletStoreCrash, KilledPasswordChangesLeaveOldOrNewFileWhole) {
    TempDir dir;
    const fs::path path = dir / "wallet.json";
    const auto& passwords = PASSWORDS;
    auto created = create_recoverable(path, passwords[0], FAST);
    ASSERT_TRUE(created) << created.error().to_string();
    const Hash32 root = created->root_key.public_key();

    std::mt19937 random(std::random_device{}());
    int current = 0;
    for (int round = 0; round < KILL_ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        // Everything the child needs is prepared before the fork.
        std::vector<std::string> environment{"OZRA_CRASH_CHILD_WALLET=" + path.string(),
                                             "OZRA_CRASH_CHILD_FROM=" + std::to_string(current),
                                             "OZRA_CRASH_CHILD_FD=" + std::to_string(progress[1])};
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char name[] = "wallet_crash_child";
        char filter[] = "--gtest_filter=WalletStoreCrashChild.*";
        char* argv[] = {name, filter, nullptr};

        const auto started = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            // The child's own test report would only clutter this one's.
            if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
            ::execve("/proc/self/exe", argv, envp.data());
            ::_exit(4);
        }
        ::close(progress[1]);
        // One change finished: the child is in its loop; then the kill falls at
        // a random point of roughly the next change.
        ASSERT_TRUE(read_byte(progress[0], 120'000)) << "the child reported no progress";
        const auto one_change = std::chrono::steady_clock::now() - started;
        std::uniform_int_distribution<long> delay(0, std::chrono::duration_cast<std::chrono::microseconds>(one_change).count());
        ::usleep(static_cast<useconds_t>(delay(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;
        const int reported = 1 + drain(progress[0]);
        ::close(progress[0]);

        // The file holds the reported changes, or one more that was installed
        // but not yet reported.
        const int reported_password = (current + reported) % 2;
        std::optional<int> opened;
        for (int candidate : {reported_password, 1 - reported_password}) {
            auto loaded = load(path, passwords[candidate]);
            if (loaded) {
                EXPECT_EQ(loaded->public_key(), root);
                opened = candidate;
                break;
            }
            ASSERT_EQ(loaded.error().to_string(), "invalid wallet password or corrupted wallet");
        }
        ASSERT_TRUE(opened) << "neither password opens the file";
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        current = *opened;
    }
}

TEST(WalletStoreRace, ExactlyOneOfTwoCreatorsWins) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const fs::path path = dir / "wallet.json";
        const std::string passwords[2] = {"racing password one", "racing password two"};
        std::optional<Outcome<RecoverableWallet>> results[2];
        std::latch start(2);
        std::thread racers[2];
        for (int i = 0; i < 2; ++i)
            racers[i] = std::thread([&, i] {
                start.arrive_and_wait();
                results[i].emplace(create_recoverable(path, passwords[i], FAST));
            });
        for (auto& t : racers) t.join();

        ASSERT_NE(bool(*results[0]), bool(*results[1])) << "exactly one creation must succeed";
        const int winner = *results[0] ? 0 : 1;
        const Error& lost = results[1 - winner]->error();
        const std::string outer = lost.message();
        EXPECT_TRUE(outer == "installing wallet without overwrite" || outer == "refusing to overwrite existing wallet")
            << lost.to_string();
        if (outer == "installing wallet without overwrite")
            EXPECT_EQ(lost.messages().at(1), "File exists (os error 17)");

        auto loaded = load(path, passwords[winner]);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->public_key(), (*results[winner])->root_key.public_key());
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
        EXPECT_EQ(files, 1u) << "no temporary file is left behind";
    }
}

// Once the new file is installed the write has happened: a directory that
// cannot be opened for its flush (write and search permission, no read) only
// costs a warning line on standard error.
TEST(WalletStoreFlush, FailedDirectoryFlushAfterInstallingIsAWarning) {
    TempDir dir;
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    // Root reads any directory: the child drops to an ordinary user first.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0300), 0);
    const fs::path path = locked / "wallet.json";

    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(errors[1], 2);
        ::close(errors[0]);
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
        auto created = create_recoverable(path, "flush test password", FAST);
        ::_exit(created ? 0 : 5);
    }
    ::close(errors[1]);
    std::string stderr_text;
    char buffer[256];
    for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;) stderr_text.append(buffer, static_cast<std::size_t>(n));
    ::close(errors[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << stderr_text;
    EXPECT_EQ(stderr_text, "warning: flushing wallet directory " + locked.string() +
                               " failed: Permission denied (os error 13)\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    EXPECT_TRUE(load(path, "flush test password"));
}

}  // namespace
}  // namespace ozra::adapters::consensus_wallet_store
