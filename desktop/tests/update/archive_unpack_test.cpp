// Unpacking release archives: what is taken, what is refused, and that a
// refused archive writes nothing outside its staging directory.

#include "update/archive_unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/release_host.hpp"
#include "support/temp_dir.hpp"

namespace ozra::desktop {
namespace {

using Kind = test::ArchiveEntry::Kind;
using ozra::test::read_file;
using ozra::test::TempDir;

// Puts the two programs first, so a refusal case built from this fails on its extra entry and not
// for want of a program.
std::vector<test::ArchiveEntry> with_programs(std::vector<test::ArchiveEntry> extra) {
    auto entries = test::program_entries("new");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// Names are relative to `dir` and sorted, since directory iteration has no fixed order. A link to
// a directory is listed but not entered, because the iterator does not follow links by default.
std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        names.push_back(e.path().lexically_relative(dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// lstat reports on a link itself rather than its target, and the mask 07777 keeps the set-uid,
// set-gid and sticky bits, so one left on a file makes the comparison fail.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(ArchiveUnpack, TakesFilesDirectoriesAndInnerLinksWithSafeModes) {
    TempDir dir;
    const auto staging = dir / "staging";
    std::filesystem::create_directory(staging);
    auto entries = with_programs({
        test::dir_entry("./"),
        test::dir_entry("lib/", 0777),
        test::file_entry("lib/data.bin", "payload", 06777),
        test::file_entry("lib/sub/deep.txt", "deep", 0640),  // its directory is not listed
        test::link_entry("lib/current", "data.bin"),
        test::link_entry("top", "lib/sub/../data.bin"),
    });
    entries[0].mode = 04755;  // set-uid on the program is dropped
    const auto archive = test::make_tar_gz(entries);
    const auto result = unpack_archive(archive, staging, {});
    ASSERT_TRUE(result) << result.error();
    // The "./" entry adds no name of its own, while "lib/sub" appears although only a file beneath
    // it was listed.
    EXPECT_EQ(listing(staging), (std::vector<std::string>{"lib", "lib/current", "lib/data.bin", "lib/sub",
                                                          "lib/sub/deep.txt", "ozra-desktop", "ozra-sidecar", "top"}));
    EXPECT_EQ(read_file(staging / "lib/data.bin"), "payload");
    // Reads through the link: lib/sub/../data.bin leads to lib/data.bin, which needs lib/sub to
    // exist on disk.
    EXPECT_EQ(read_file(staging / "top"), "payload");
    EXPECT_EQ(mode_of(staging / "ozra-desktop"), 0755u);
    // The archive asked for 06777: the special bits and the write bits for group and others are
    // gone, leaving 0755. A narrower mode such as 0640 below is kept and not widened.
    EXPECT_EQ(mode_of(staging / "lib/data.bin"), 0755u);
    EXPECT_EQ(mode_of(staging / "lib"), 0755u);
    EXPECT_EQ(mode_of(staging / "lib/sub/deep.txt"), 0640u);
}

TEST(ArchiveUnpack, RefusesHostileArchivesWithoutTouchingAnythingOutside) {
    TempDir dir;
    // A sibling of each case's staging directory, so "../outside" seen from staging is exactly
    // this path.
    const auto outside = dir / "outside";  // what an escaping entry would reach
    struct Case {
        const char* what;
        std::vector<test::ArchiveEntry> entries;
        const char* error;
        // Default limits unless a case sets its own.
        ArchiveLimits limits{};
    };
    // Lies inside the temporary directory, so an absolute entry that was honoured would show up in
    // the check after each case.
    const std::string absolute = (dir / "absolute").string();
    std::vector<Case> cases;
    cases.push_back(
        {"dot-dot", with_programs({test::file_entry("../outside", "x")}), "leaves the archive through \"..\""});
    // The first ".." only undoes "lib"; the second is the one that climbs out of staging.
    cases.push_back({"inner dot-dot", with_programs({test::file_entry("lib/../../outside", "x")}), "\"..\""});
    cases.push_back({"absolute", with_programs({test::file_entry(absolute, "x")}), "is an absolute path"});
    cases.push_back(
        {"link out", with_programs({test::link_entry("escape", "../outside")}), "is a link leading outside"});
    cases.push_back(
        {"absolute link", with_programs({test::link_entry("escape", "/etc/passwd")}), "is a link leading outside"});
    // Each link stays inside by its text; together they lead out.
    cases.push_back({"link chain",
                     with_programs({test::dir_entry("a"), test::link_entry("a/up", ".."),
                                    test::link_entry("escape", "a/up/../outside")}),
                     "is a link leading outside"});
    // The link points at staging itself, so lib/x would still land inside; it is refused because
    // the path runs through a link instead of a real directory.
    cases.push_back({"write through link",
                     with_programs({test::link_entry("lib", "."), test::file_entry("lib/x", "x")}),
                     "lies under something that is not a directory"});
    cases.push_back(
        {"hard link", with_programs({test::link_entry("copy", "ozra-desktop", Kind::hardlink)}), "is a hard link"});
    cases.push_back({"device", with_programs({test::special_entry("null", Kind::char_device)}), "is a device node"});
    cases.push_back({"fifo", with_programs({test::special_entry("pipe", Kind::fifo)}), "is a FIFO"});
    // with_programs already supplied ozra-sidecar, so this second entry meets an existing file.
    cases.push_back({"entry twice", with_programs({test::file_entry("ozra-sidecar", "again")}), "cannot be created"});
    // The limit is 256 * 1024 = 262,144 bytes, and this entry alone holds 300,000.
    cases.push_back({"oversized", with_programs({test::file_entry("big", std::string(300'000, 'z'))}),
                     "is larger than the update may unpack", ArchiveLimits{.max_unpacked_bytes = 256 * 1024}});
    // Two programs plus "a" and "b" make four entries against a limit of three.
    cases.push_back({"too many", with_programs({test::file_entry("a", ""), test::file_entry("b", "")}),
                     "has too many entries", ArchiveLimits{.max_entries = 3}});
    // These last cases skip with_programs, because the programs themselves are what is wrong.
    cases.push_back(
        {"no sidecar", {test::file_entry("ozra-desktop", "#!/bin/sh\n")}, "does not hold the program ozra-sidecar"});
    cases.push_back({"program not executable",
                     {test::file_entry("ozra-desktop", "x", 0644), test::file_entry("ozra-sidecar", "x")},
                     "does not hold the program ozra-desktop"});
    // The link's target is present in the archive, yet a link under a program's name does not
    // count as the program.
    cases.push_back({"program is a link",
                     {test::file_entry("real", "x"), test::link_entry("ozra-desktop", "real"),
                      test::file_entry("ozra-sidecar", "x")},
                     "does not hold the program ozra-desktop"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One staging directory per case, so what a refused archive left inside cannot influence
        // the next.
        const auto staging = dir / (std::string("staging-") + c.what);
        std::filesystem::create_directory(staging);
        const auto result = unpack_archive(test::make_tar_gz(c.entries), staging, c.limits);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        // symlink_status does not follow links, so even a dangling link created at this path would
        // be noticed.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside)));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absolute)));
    }
}

TEST(ArchiveUnpack, RefusesWhatIsNotAGzipTar) {
    TempDir dir;
    const std::string plain = "ozra-desktop\n";
    EXPECT_FALSE(unpack_archive(as_bytes(plain), dir.path(), {}));
    auto archive = test::make_tar_gz(test::program_entries("new"));
    // Half of a valid archive: the start is well formed, but the gzip stream breaks off.
    archive.resize(archive.size() / 2);
    EXPECT_FALSE(unpack_archive(archive, dir.path(), {}));
}

}  // namespace
}  // namespace ozra::desktop
