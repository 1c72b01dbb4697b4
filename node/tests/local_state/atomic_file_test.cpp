#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "adapters/consensus_local_state/atomic_file.hpp"
#include "adapters/consensus_local_state/data_file.hpp"
#include "adapters/consensus_local_state/preference_lock.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_local_state {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;


std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteAtomically, TemporaryNamesReplaceTheExtension) {
    EXPECT_EQ(temporary_path("/d/mining.json", 812, 0), fs::path("/d/mining.tmp-812-0"));
    EXPECT_EQ(temporary_path("/d/instance-id", 812, 1), fs::path("/d/instance-id.tmp-812-1"));
    EXPECT_EQ(temporary_path("/d/config.json.backup", 7, 2), fs::path("/d/config.json.tmp-7-2"));
    EXPECT_EQ(temporary_path("relative", 1, 3), fs::path("relative.tmp-1-3"));
}

TEST(WriteAtomically, ReplacesContentAndLeavesOnlyTheTarget) {
    TempDir dir;
    const fs::path target = dir / "pool.json";
    ASSERT_TRUE(write_atomically(target, as_bytes("first, longer content")));
    EXPECT_EQ(read_file(target), "first, longer content");
    ASSERT_TRUE(write_atomically(target, as_bytes("second")));
    EXPECT_EQ(read_file(target), "second");
    ASSERT_TRUE(write_atomically(target, ByteView{}));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"pool.json"});
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST(WriteAtomically, FailuresNameTheirStepAndLeaveNothingBehind) {
    TempDir dir;
    const fs::path missing_dir = dir / "absent" / "mining.json";
    auto no_dir = write_atomically(missing_dir, as_bytes("{}"));
    ASSERT_FALSE(no_dir);
    const std::string prefix = "writing " + (dir / "absent").string() + "/mining.tmp-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(no_dir.error().messages().at(0).rfind(prefix, 0), 0u) << no_dir.error().chain();
    EXPECT_EQ(no_dir.error().messages().at(1), "No such file or directory (os error 2)");
    EXPECT_TRUE(entries(dir.path()).empty());

    // A directory in the target's place refuses the rename; the temporary file goes.
    fs::create_directory(dir / "taken.json");
    fs::create_directory(dir / "taken.json" / "inside");
    auto taken = write_atomically(dir / "taken.json", as_bytes("{}"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "replacing " + (dir / "taken.json").string());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken.json"});
}

// A child keeps replacing the file with one of two contents of different
// lengths and reports each completed replacement on a pipe; killed after a
// random number of them, at whatever point its next write had reached, it
// must always leave one of them whole, and the completed writes show.
TEST(WriteAtomically, KilledWriterLeavesOldOrNewContent) {
    TempDir dir;
    const fs::path target = dir / "p2p.json";
    const std::string first(100'000, 'a');
    const std::string second(70'000, 'b');
    ASSERT_TRUE(write_atomically(target, as_bytes(first)));
    std::mt19937 random(20261214);
    int saw_second = 0;
    for (int round = 0; round < 40; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            // The first write of every round is the second content, so a
            // round whose writes never land leaves the first one.
            for (std::uint64_t i = 0;; ++i) {
                if (!write_atomically(target, as_bytes(i % 2 ? first : second))) ::_exit(3);
                const char done = 1;
                if (::write(progress[1], &done, 1) != 1) ::_exit(4);
            }
        }
        ::close(progress[1]);
        // Wait for 1 to 8 completed writes (generous bound: a busy machine).
        const int wanted = 1 + static_cast<int>(random() % 8);
        int completed = 0;
        while (completed < wanted) {
            pollfd readable{progress[0], POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 60'000), 1) << "no progress from the writer";
            char buffer[16];
            const ssize_t got = ::read(progress[0], buffer, sizeof buffer);
            ASSERT_GT(got, 0) << "the writer stopped";
            completed += static_cast<int>(got);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

        const auto content = read_limited(target, 200'000);
        ASSERT_TRUE(content && *content);
        ASSERT_TRUE(**content == first || **content == second) << "mixed content of " << (*content)->size() << " bytes";
        if (**content == second) ++saw_second;
        // A leftover temporary file keeps its own name; the target is never one.
        for (const std::string& name : entries(dir.path()))
            EXPECT_TRUE(name == "p2p.json" || name.rfind("p2p.tmp-", 0) == 0) << name;
        // Back to the first content for the next round.
        ASSERT_TRUE(write_atomically(target, as_bytes(first)));
    }
    // Every round completed at least one write of the second content; the
    // kill lands during the following write, which can complete too, so the
    // second content survives in some rounds but not necessarily in all.
    EXPECT_GT(saw_second, 0);
}

TEST(ReadLimited, SizeLimitIsInclusiveAndMissingIsNone) {
    TempDir dir;
    const fs::path path = dir / "pool.json";
    EXPECT_FALSE(read_limited(path, 4096).value().has_value());
    write_file(path, std::string(4096, ' '));
    EXPECT_EQ(read_limited(path, 4096).value()->size(), 4096u);
    write_file(path, std::string(4097, ' '));
    auto large = read_limited(path, 4096);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().chain(), path.string() + " exceeds 4096 bytes");

    auto directory = read_limited(dir.path(), 1 << 20);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().chain(), "reading " + dir.path().string() + ": Is a directory (os error 21)");
}

TEST(PreferenceLock, AnExceptionPoisonsItForGood) {
    PreferenceLock lock("mining");
    int runs = 0;
    EXPECT_TRUE(lock.with([&]() -> Status {
        ++runs;
        return {};
    }));
    // An error value is an ordinary result and does not poison.
    EXPECT_FALSE(lock.with([&]() -> Status { return fail("disk full"); }));
    EXPECT_FALSE(lock.poisoned());
    EXPECT_THROW(lock.with([&]() -> Status { throw std::runtime_error("producer failed"); }), std::runtime_error);
    EXPECT_TRUE(lock.poisoned());
    auto refused = lock.with([&]() -> Status {
        ++runs;
        return {};
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "mining preference lock poisoned");
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ozra::adapters::consensus_local_state
