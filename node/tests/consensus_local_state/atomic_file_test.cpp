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
    const TemporaryNameBytes random{0x00, 0x1f, 0xa0, 0xff, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(temporary_path("/d/mining.json", random), fs::path("/d/mining.tmp-001fa0ff12345678"));
    EXPECT_EQ(temporary_path("/d/instance-id", random), fs::path("/d/instance-id.tmp-001fa0ff12345678"));
    EXPECT_EQ(temporary_path("/d/config.json.backup", random), fs::path("/d/config.json.tmp-001fa0ff12345678"));
    EXPECT_EQ(temporary_path("relative", random), fs::path("relative.tmp-001fa0ff12345678"));
}

// Names from a fixed list, so that a test can plant something at them.
TemporaryNameSource names_from(std::vector<TemporaryNameBytes> list) {
    return [list = std::move(list), next = std::size_t{0}]() mutable -> Outcome<TemporaryNameBytes> {
        return list.at(next++ % list.size());
    };
}

// Links planted at the temporary names must never carry the write outside the
// data directory: the writer steps past them to a fresh name, or fails when
// every name it may try is taken, and the outside file keeps its content.
TEST(WriteAtomically, PlantedLinksAtTemporaryNamesLeaveTheOutsideFileAlone) {
    TempDir outside;
    TempDir data;
    const fs::path victim = outside / "victim";
    const fs::path target = data / "mining.json";
    std::vector<TemporaryNameBytes> names;
    for (std::uint8_t i = 0; i < TEMPORARY_NAME_ATTEMPTS; ++i) names.push_back({i, 1, 2, 3, 4, 5, 6, 7});

    struct Case {
        const char* name;
        int planted;  // how many of the names hold a link
        bool dangling;
    };
    for (const Case c : {Case{"one link to a file", 1, false}, Case{"one dangling link", 1, true},
                         Case{"links at every name", TEMPORARY_NAME_ATTEMPTS, false},
                         Case{"dangling links at every name", TEMPORARY_NAME_ATTEMPTS, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data.path());
        fs::create_directory(data.path());
        fs::remove(victim);
        if (!c.dangling) write_file(victim, "outside");
        for (int i = 0; i < c.planted; ++i)
            ASSERT_EQ(::symlink(victim.c_str(), temporary_path(target, names[static_cast<std::size_t>(i)]).c_str()), 0);

        auto written = write_atomically_named(target, as_bytes("{}"), names_from(names));
        if (c.planted < TEMPORARY_NAME_ATTEMPTS) {
            ASSERT_TRUE(written) << written.error().chain();
            EXPECT_EQ(read_file(target), "{}");
            EXPECT_FALSE(fs::is_symlink(target));
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().chain(), "writing " + temporary_path(target, names.back()).string() +
                                                   ": File exists (os error 17)");
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        if (c.dangling)
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        else
            EXPECT_EQ(read_file(victim), "outside");
        // The planted links are left as they were; nothing else stays behind.
        std::size_t links = 0;
        for (const auto& entry : fs::directory_iterator(data.path())) links += entry.is_symlink();
        EXPECT_EQ(links, static_cast<std::size_t>(c.planted));
    }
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
    const std::string prefix = "writing " + (dir / "absent").string() + "/mining.tmp-";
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

// Reads one progress byte from the child; false on end of file, an error or
// no byte within a generous bound.
bool await_progress(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return false;
    char byte;
    return ::read(fd, &byte, 1) == 1;
}

// A child keeps replacing the file with one of two contents of different
// lengths and reports each completed replacement through a pipe; killed after
// a random number of them, in the middle of the next, it must always leave one
// of them whole. The file starts with a third content, so a survivor of the
// kill also shows that a replacement landed.
TEST(WriteAtomically, KilledWriterLeavesOldOrNewContent) {
    TempDir dir;
    const fs::path target = dir / "p2p.json";
    const std::string initial(50'000, 'i');
    const std::string first(100'000, 'a');
    const std::string second(70'000, 'b');
    std::mt19937 random(20261214);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(write_atomically(target, as_bytes(initial)));
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            for (std::uint64_t i = 0;; ++i) {
                if (!write_atomically(target, as_bytes(i % 2 ? second : first))) ::_exit(3);
                if (::write(progress[1], "w", 1) != 1) ::_exit(4);
            }
        }
        ::close(progress[1]);
        const int completed = 1 + static_cast<int>(random() % 4);
        bool reported = true;
        for (int i = 0; i < completed && reported; ++i) reported = await_progress(progress[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(progress[0]);
        ASSERT_TRUE(reported) << "the writer reported no completed replacement";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

        const auto content = read_limited(target, 200'000);
        ASSERT_TRUE(content && *content);
        ASSERT_TRUE(**content == first || **content == second) << "content of " << (*content)->size() << " bytes";
        // A leftover temporary file keeps its own name; the target is never one.
        for (const std::string& name : entries(dir.path()))
            EXPECT_TRUE(name == "p2p.json" || name.rfind("p2p.tmp-", 0) == 0) << name;
        // Back to the first content for the next round.
        ASSERT_TRUE(write_atomically(target, as_bytes(first)));
    }
}

TEST(WriteAtomically, LeftoverTemporariesOfTheTargetsAloneAreRemoved) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    write_file(outside / "kept", "outside");
    struct Entry {
        const char* name;
        enum Kind { file, directory, link } kind;
        bool removed;
    };
    const Entry table[] = {
        {"mining.tmp-0123456789abcdef", Entry::file, true},
        {"instance-id.tmp-ffffffffffffffff", Entry::file, true},
        {"mining.json", Entry::file, false},
        {"mining.tmp-0123456789ABCDEF", Entry::file, false},
        {"mining.tmp-0123456789abcdef0", Entry::file, false},
        {"mining.tmp-0123456789abcdeg", Entry::file, false},
        {"pool.tmp-0123456789abcdef", Entry::file, false},  // not a target here
        {"instance-id.tmp-0000000000000000", Entry::directory, false},
        {"mining.tmp-1111111111111111", Entry::link, false},
    };
    for (const auto& entry : table) {
        if (entry.kind == Entry::file) write_file(dir / entry.name, "partial");
        if (entry.kind == Entry::directory) fs::create_directory(dir / entry.name);
        if (entry.kind == Entry::link) fs::create_symlink(outside / "kept", dir / entry.name);
    }
    remove_leftover_temporaries({dir / "mining.json", dir / "instance-id"});
    for (const auto& entry : table) {
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / entry.name)), !entry.removed) << entry.name;
    }
    EXPECT_EQ(read_file(outside / "kept"), "outside");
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

    // A user's link to a regular file reads like the file, its limit included.
    write_file(dir / "elsewhere.json", "{}");
    fs::create_symlink(dir / "elsewhere.json", dir / "linked.json");
    EXPECT_EQ(read_limited(dir / "linked.json", 4096).value(), std::optional<std::string>("{}"));
    EXPECT_EQ(read_limited(dir / "linked.json", 1).error().chain(), (dir / "linked.json").string() + " exceeds 1 bytes");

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
