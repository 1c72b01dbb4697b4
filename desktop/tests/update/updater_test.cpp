// The check and the install against a local HTTPS release host, with a node
// slot that records what the updater asked of it.

#include "update/updater.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "fake_node.hpp"
#include "support/test_processes.hpp"
#include "update/package_managed.hpp"
#include "update/release_manifest.hpp"
#include "update_fixture.hpp"

namespace ozra::desktop::test {
namespace {

using Kind = ArchiveEntry::Kind;
using ozra::desktop::testing::ProgramOutput;
using ozra::desktop::testing::run_program;
using ozra::test::read_file;
using ozra::test::write_file;

// Everything under a directory as the user would compare it: each path with
// its kind, mode and content (a link's target); the programs left out.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
    std::map<std::string, std::string> tree;
    // The iterator promises no order, so the entries go into a map, which sorts them by path. Two
    // calls on an unchanged directory therefore compare equal.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto name = e.path().lexically_relative(dir).string();
        // The name is relative to the top directory, so just the two installed programs are left
        // out. A copy deeper down, such as .ozra-update-BBBBBB/ozra-desktop, keeps its folder in
        // the name and is compared like the rest.
        if (name == "ozra-desktop" || name == "ozra-sidecar") continue;
        struct stat st {};
        // lstat looks at a link itself. With stat, notes-link would be recorded as the regular
        // file it points to, and a link replaced by a copy would go unnoticed.
        EXPECT_EQ(lstat(e.path().c_str(), &st), 0) << name;
        // st_mode holds both the file type and the permission bits, so one number catches a change
        // in either. A regular file with mode 0755 is octal 100755 and starts its entry with
        // "33261 ".
        std::string what = std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode)) what += "-> " + std::filesystem::read_symlink(e.path()).string();
        if (S_ISREG(st.st_mode)) what += read_file(e.path());
        tree[name] = what;
    }
    return tree;
}

// Files and folders of all kinds that share the install directory, some
// named like what an install might leave behind or bring.
void put_neighbours(const std::filesystem::path& dir) {
    write_file(dir / "notes.txt", "the user's notes\n");
    write_file(dir / "other-tool", "#!/bin/sh\necho other\n");
    std::filesystem::permissions(dir / "other-tool", std::filesystem::perms(0755));
    std::filesystem::create_directories(dir / "lib" / "deep");
    // The length is given because the text starts with a NUL, where a plain C string would end.
    // The nine bytes are 0, 1, 2 and the six letters of "binary".
    write_file(dir / "lib" / "deep" / "data.bin", std::string("\0\1\2binary", 9));
    std::filesystem::create_directory(dir / "empty");
    write_file(dir / ".ozra-update-AAAAAA", "named like a staging directory\n");
    std::filesystem::create_directory(dir / ".ozra-update-BBBBBB");
    write_file(dir / ".ozra-update-BBBBBB" / "ozra-desktop", "an old copy the user keeps\n");
    write_file(dir / "ozra-desktop.old", "named like a backup\n");
    write_file(dir / "ozra-sidecar~", "named like a backup too\n");
    std::filesystem::create_symlink("notes.txt", dir / "notes-link");
}

// Reads just the two programs by name, so it also works in a directory that holds neighbours. The
// desktop comes first, as in old_programs(), with which the result is compared.
InstalledFiles programs_in(const std::filesystem::path& dir) {
    return {{"ozra-desktop", read_file(dir / "ozra-desktop")}, {"ozra-sidecar", read_file(dir / "ozra-sidecar")}};
}

// What a program writes on standard output when run with --version.
std::string output_of(const std::filesystem::path& program) {
    // A program that cannot run or exits with a failure yields a marked text, which cannot equal
    // the expected output. A good run that prints "old" and a newline returns exactly that.
    const ProgramOutput run = run_program({program.string(), "--version"});
    if (run.status < 0) return "(could not run)";
    return run.status == 0 ? run.text : "(failed) " + run.text;
}

class UpdaterTest : public UpdateFixture {
protected:
    // A first check that finds 0.6.39 and keeps it.
    std::string keep_newer_release(Updater& updater) {
        // The answer has three forms: an error, a success without a version when nothing is on
        // offer, and a success with one. The checks here are EXPECT, since GoogleTest's ASSERT
        // macros cannot be used in a function that returns a value.
        auto found = updater.check();
        EXPECT_TRUE(found) << (found ? "" : found.error());
        if (found) {
            EXPECT_EQ(*found, std::optional<std::string>("0.6.39"));
        }
        // Both layers are tested before the double dereference. An error or an absent version
        // gives an empty string, and the failure has been recorded above.
        return found && *found ? **found : "";
    }
};

TEST_F(UpdaterTest, InstallsACheckedReleaseSignedEitherWay) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // GoogleTest runs SetUp once before the body. The call here lays the install directory out
        // again, because each pass ends by removing it.
        SetUp();
        FakeNode node;
        Updater updater(settings(publish(Release().signed_legacy(legacy))), pending_, node);
        keep_newer_release(updater);
        EXPECT_EQ(pending_version(), "0.6.39");

        const auto installed_result = updater.install();
        ASSERT_TRUE(installed_result) << installed_result.error();
        // A successful install stops the node once and does not start it again through the slot.
        // It relaunches the installed program instead, so starts stays 0.
        EXPECT_EQ(node.stops, 1);
        EXPECT_EQ(node.starts, 0);
        EXPECT_FALSE(node.restarting);
        EXPECT_EQ(node.relaunched, (install_dir() / "ozra-desktop").string());
        const auto expected = program_entries("new 0.6.39");
        EXPECT_EQ(installed(), (std::vector<std::pair<std::string, std::string>>{{"ozra-desktop", expected[0].data},
                                                                                 {"ozra-sidecar", expected[1].data}}));
        EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"ozra"});
        // Success uses up the kept release, so a repeated install finds an empty slot and needs a
        // new check first.
        EXPECT_EQ(pending_version(), std::nullopt);
        EXPECT_EQ(error_of(updater.install()), "no verified desktop update is ready");
        std::filesystem::remove_all(install_dir());
    }
}

TEST_F(UpdaterTest, AnInstallReplacesTheTwoProgramsAndNothingElseThatSharesTheirDirectory) {
    // The release also carries files named like the neighbours; only its programs are taken.
    auto entries = program_entries("new 0.6.39");
    // The extra entries go behind the programs, so entries[0] and entries[1] stay the new desktop
    // and sidecar that are compared at the end.
    entries.push_back(file_entry("notes.txt", "the release's notes\n"));
    entries.push_back(dir_entry("lib/"));
    entries.push_back(file_entry("lib/deep/data.bin", "the release's data"));
    entries.push_back(file_entry("extra-tool", "#!/bin/sh\n"));
    put_neighbours(install_dir());
    const auto before = tree_of(install_dir());
    // The twelve are seven files, counting the old copy inside .ozra-update-BBBBBB, four folders
    // and one link. Without this count, a snapshot that missed some of them could still compare
    // equal later.
    ASSERT_EQ(before.size(), 12u);

    FakeNode node;
    Updater updater(settings(publish(Release().with_entries(entries))), pending_, node);
    keep_newer_release(updater);
    const auto result = updater.install();
    ASSERT_TRUE(result) << result.error();
    // An unpacked extra-tool would show up as a thirteenth entry, and the release's data.bin or
    // notes.txt would show as changed content.
    EXPECT_EQ(tree_of(install_dir()), before);
    EXPECT_EQ(read_file(install_dir() / "ozra-desktop"), entries[0].data);
    EXPECT_EQ(read_file(install_dir() / "ozra-sidecar"), entries[1].data);
    EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"ozra"});
    EXPECT_EQ(node.relaunched, (install_dir() / "ozra-desktop").string());
}

TEST_F(UpdaterTest, AFailureBetweenTheReplacementsPutsTheOldPairBack) {
    struct Case {
        const char* fail_after;
        const char* error;
    };
    const Case cases[] = {
        {"ozra-desktop", "the disk went away after ozra-desktop"},
        {"ozra-sidecar", "the disk went away after ozra-sidecar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_after);
        // Each pass needs a fresh directory. The neighbours of the pass before would still be
        // there, and creating notes-link a second time would throw.
        std::filesystem::remove_all(install_dir());
        SetUp();
        put_neighbours(install_dir());
        const auto before = tree_of(install_dir());
        FakeNode node;
        auto s = settings(publish(Release()));
        std::vector<std::string> seen;
        // The hook runs after each replacement with the program's name, and an error from it makes
        // the install fail at that point. It holds references to seen and c, which are declared
        // before the updater and so outlive it.
        s.after_replacing = [&](std::string_view program) -> Result<void, std::string> {
            seen.emplace_back(program);
            // What is in place at this moment: the new program, the other still old.
            EXPECT_NE(read_file(install_dir() / std::string(program)), old_programs()[0].second);
            if (program == c.fail_after) return unexpected("the disk went away after " + std::string(program));
            return {};
        };
        Updater updater(s, pending_, node);
        keep_newer_release(updater);
        const auto result = updater.install();
        EXPECT_NE(error_of(result).find(c.error), std::string::npos) << error_of(result);
        // In the first case the hook fails on its first call. In the second it lets ozra-desktop
        // pass and fails after ozra-sidecar, when both programs are already new. Either way the
        // desktop has to be replaced first.
        EXPECT_EQ(seen.front(), "ozra-desktop");
        EXPECT_EQ(programs_in(install_dir()), old_programs());
        for (const auto& [name, content] : old_programs()) {
            // Running the restored programs shows that they are still executable. The content
            // check before does not cover the mode, and tree_of leaves these two files out.
            EXPECT_EQ(output_of(install_dir() / name), "old\n") << name;
        }
        EXPECT_EQ(tree_of(install_dir()), before);
        EXPECT_EQ(node.stops, 1);
        // After a failure the node that was stopped is started again, nothing is relaunched, and
        // the release stays in the slot for another attempt.
        EXPECT_EQ(node.starts, 1);
        EXPECT_FALSE(node.relaunched);
        EXPECT_EQ(pending_version(), "0.6.39");
    }
}

TEST_F(UpdaterTest, ADirectoryInPlaceOfAProgramIsRefusedBeforeAnythingMoves) {
    std::filesystem::remove(install_dir() / "ozra-sidecar");
    std::filesystem::create_directory(install_dir() / "ozra-sidecar");
    // The file inside makes the directory non-empty, so the test can also see that its content
    // survives the refusal.
    write_file(install_dir() / "ozra-sidecar" / "kept", "kept\n");
    FakeNode node;
    Updater updater(settings(publish(Release())), pending_, node);
    keep_newer_release(updater);
    EXPECT_NE(error_of(updater.install()).find("ozra-sidecar: it is not a file"), std::string::npos);
    // The desktop comes first in the order of replacement, so it would be the one left new if the
    // refusal of the sidecar came too late and was not undone.
    EXPECT_EQ(read_file(install_dir() / "ozra-desktop"), old_programs()[0].second);
    EXPECT_EQ(read_file(install_dir() / "ozra-sidecar" / "kept"), "kept\n");
    EXPECT_EQ(node.starts, 1);
}

TEST_F(UpdaterTest, ReleasesThatAreNotNewerOrNotSignedAsSuchClearThePendingUpdate) {
    // The comments below carry the platform of this machine, so that each of them is wrong in the
    // one field its case is about.
    const std::string platform(update_platform());
    struct Case {
        const char* what;
        Release release;
    };
    // A comment has to match the release on offer, not merely name something newer. Version 0.6.40
    // is refused because the manifest offers 0.6.39, and 0.6.30 because an old archive must not
    // pass under a new number.
    const Case cases[] = {
        {"the running version", Release().with_version(RUNNING_VERSION)},
        {"an older version", Release().with_version("0.6.37")},
        {"a comment naming another version",
         Release().with_comment("program:ozra-desktop version:0.6.40 platform:" + platform)},
        {"an old signed release offered as new",
         Release().with_comment("program:ozra-desktop version:0.6.30 platform:" + platform)},
        {"a comment naming another program",
         Release().with_comment("program:ozra-sidecar version:0.6.39 platform:" + platform)},
        {"a comment naming another platform",
         Release().with_comment("program:ozra-desktop version:0.6.39 platform:windows-x86_64")},
        {"minisign's own comment", Release().with_comment("timestamp:1765756800\tfile:ozra.tar.gz\thashed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNode node;
        // This updater fills the slot first. The second one shares pending_, so its check has
        // something to clear.
        Updater good(settings(publish(Release())), pending_, node);
        keep_newer_release(good);
        Updater updater(settings(publish(c.release)), pending_, node);
        const auto found = updater.check();
        ASSERT_TRUE(found) << found.error();
        // A release that does not qualify is no error: the check succeeds with nothing to offer
        // and empties the slot. A check that fails leaves the slot as it was.
        EXPECT_EQ(*found, std::nullopt);
        EXPECT_EQ(pending_version(), std::nullopt);
        EXPECT_EQ(error_of(updater.install()), "no verified desktop update is ready");
        EXPECT_EQ(node.stops, 0);
        EXPECT_FALSE(node.restarting);
    }
}

TEST_F(UpdaterTest, AFailedCheckLeavesThePendingUpdateAlone) {
    const std::string good_manifest = publish(Release());
    const std::string tail = good_manifest.substr(good_manifest.find('/', 8));
    struct Case {
        const char* what;
        std::string endpoint;
        const char* error;
        // Empty in the cases that leave it out. It has to be tested before the call, since calling
        // an empty std::function throws.
        std::function<void(UpdateSettings&)> adjust{};
    };
    // All manifests are published before the first pass, and good_manifest is fetched again in
    // each one, so a later publish must not take over its address. The length 12 in the NUL case
    // counts the NUL and the eleven characters of /other.json. The oversized manifest has 71680
    // spaces and two braces, 71682 bytes.
    const Case cases[] = {
        {"a wrong key", publish(Release().signed_with_other_key()), "made with another key"},
        {"plain http", "http://127.0.0.1:" + std::to_string(host_->port()) + tail, "not https"},
        // Cut at the NUL, the address would be the good manifest's.
        {"a NUL inside the address", good_manifest + std::string("\0/other.json", 12), "holds a NUL byte"},
        {"a redirect to http", host_->url("/redirect/http://127.0.0.1:" + std::to_string(host_->port()) + tail),
         "Protocol \"http\" not supported"},
        {"HTTP 500", host_->url("/status/500"), "Download request failed with status: 500"},
        {"HTTP 404", host_->url("/missing.json"), "Download request failed with status: 404"},
        {"bad JSON", publish_manifest("{\"version\": \"0.6.39\", "), "release manifest is not valid"},
        {"no version", publish_manifest("{\"platforms\": {}}"),
         "release manifest is not valid: missing field `version`"},
        {"no entry for this platform", publish_manifest(R"({"version":"0.6.39","platforms":{"other":{}}})"),
         "release manifest has no entry for"},
        {"a manifest over its size cap", publish_manifest(std::string(70 * 1024, ' ') + "{}"), "is larger than"},
        {"a server the system does not trust", good_manifest, "SSL certificate problem",
         [](UpdateSettings& s) { s.ca_file.clear(); }},
        {"no update key", good_manifest, "no update public key is configured",
         [](UpdateSettings& s) { s.public_key.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNode node;
        Updater good(settings(good_manifest), pending_, node);
        keep_newer_release(good);
        auto s = settings(c.endpoint);
        if (c.adjust) c.adjust(s);
        Updater updater(s, pending_, node);
        const auto found = updater.check();
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
        EXPECT_EQ(pending_version(), "0.6.39");
    }
}

TEST_F(UpdaterTest, AFailedDownloadLeavesTheNodeAloneAndKeepsTheUpdate) {
    struct Case {
        const char* what;
        Release release;
        const char* error;
    };
    // The lambdas below hold a reference to this string, so it has to live until the releases are
    // published in the loop.
    const std::string port = std::to_string(host_->port());
    // The flipped byte changes a single bit and keeps the archive's length, so the size alone
    // could not give it away. The truncated archive lacks just its last byte.
    const Case cases[] = {
        {"a flipped byte", Release().tampered([](Bytes& b) { b[b.size() / 2] ^= 0x10; }),
         "does not match its signature"},
        {"a truncated archive", Release().tampered([](Bytes& b) { b.resize(b.size() - 1); }),
         "does not match its signature"},
        {"an archive at a redirect to http", Release().served_at([&](const std::string& url) {
             return host_->url("/redirect/http://127.0.0.1:" + port + url.substr(url.rfind('/')));
         }),
         "Protocol \"http\" not supported"},
        {"an archive answering 500", Release().served_at([&](const std::string&) { return host_->url("/status/500"); }),
         "Download request failed with status: 500"},
        {"an archive over plain http", Release().served_at([&](const std::string& url) {
             return "http://127.0.0.1:" + port + url.substr(url.rfind('/'));
         }),
         "not https"},
        // The manifest's text carries the NUL as the escape \u0000.
        {"an archive address with a NUL after the right one",
         Release().served_at([](const std::string& url) { return url + "\\u0000.other"; }), "holds a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNode node;
        Updater updater(settings(publish(c.release)), pending_, node);
        // The check still succeeds in each of these cases, because the archive's bytes and address
        // are first judged by the install.
        keep_newer_release(updater);
        const auto result = updater.install();
        EXPECT_NE(error_of(result).find(c.error), std::string::npos) << error_of(result);
        // Download and signature check come before the stop, so a bad archive costs the node no
        // downtime.
        EXPECT_EQ(node.stops, 0);
        EXPECT_TRUE(node.running);
        EXPECT_FALSE(node.restarting);
        EXPECT_EQ(pending_version(), "0.6.39");
        EXPECT_EQ(installed(), old_programs());
        EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"ozra"});
    }
}

TEST_F(UpdaterTest, TwoInstallsAtOnceRefuseTheSecond) {
    FakeNode node;
    Updater updater(settings(publish(Release())), pending_, node);
    keep_newer_release(updater);
    node.hold_stop();
    // The async policy forces a thread of its own. A deferred call would not start before get(),
    // and the wait for the stop below would be in vain.
    auto first = std::async(std::launch::async, [&] { return updater.install(); });
    // Only when the first install is held inside the stop has it surely claimed the restart.
    // Calling the second one earlier would be a race.
    ASSERT_TRUE(node.wait_stop_entered());
    EXPECT_EQ(error_of(updater.install()), "the node is already restarting");
    // Asked twice on purpose: if a refused install cleared the restarting flag, this call would
    // get through while the first still runs.
    EXPECT_EQ(error_of(updater.install()), "the node is already restarting");
    // The stop has to be released before get(), which would otherwise wait forever.
    node.release_stop();
    const auto installed_result = first.get();
    EXPECT_TRUE(installed_result) << error_of(installed_result);
    EXPECT_EQ(node.stops, 1);
    EXPECT_FALSE(node.restarting);
}

TEST_F(UpdaterTest, AnInstallDuringAnotherRestartChangesNothing) {
    FakeNode node;
    Updater updater(settings(publish(Release())), pending_, node);
    keep_newer_release(updater);
    node.restarting = true;  // a network switch runs
    EXPECT_EQ(error_of(updater.install()), "the node is already restarting");
    // The flag belongs to the other restart, so a refused install must leave it set.
    EXPECT_TRUE(node.restarting);
    EXPECT_EQ(pending_version(), "0.6.39");
    EXPECT_EQ(node.stops, 0);
}

TEST_F(UpdaterTest, AFailedInstallStepPutsTheUpdateBackAndAnswersAsTheNodeAllows) {
    // The archive is properly signed, so it passes the download and fails on the link once the
    // node is stopped. That reaches the steps which have to bring the node back.
    const auto hostile = [] {
        auto entries = program_entries("new");
        entries.push_back(link_entry("escape", "../../outside"));
        return entries;
    }();
    struct Case {
        const char* what;
        bool quitting;
        std::optional<std::string> stop_error;
        std::optional<std::string> start_error;
        const char* error;
        int starts;
    };
    // Normally the node is started again and the unpacking error is reported. If that start fails
    // too, its own error is the answer. While the desktop quits, no start is made. A failed stop
    // still leads to one start and reports the stop's error.
    const Case cases[] = {
        {"relaunched", false, {}, {}, "is a link leading outside", 1},
        {"relaunch failed", false, {}, "the node process stopped", "the node process stopped", 1},
        {"quitting", true, {}, {}, "is a link leading outside", 0},
        {"the stop failed", false, "the stop task failed", {}, "the stop task failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNode node;
        node.quitting_flag = c.quitting;
        node.stop_error = c.stop_error;
        node.start_error = c.start_error;
        Updater updater(settings(publish(Release().with_entries(hostile))), pending_, node);
        keep_newer_release(updater);
        const auto result = updater.install();
        EXPECT_NE(error_of(result).find(c.error), std::string::npos) << error_of(result);
        EXPECT_EQ(node.stops, 1);
        EXPECT_EQ(node.starts, c.starts);
        EXPECT_FALSE(node.restarting);
        EXPECT_FALSE(node.relaunched);
        EXPECT_EQ(pending_version(), "0.6.39");
        EXPECT_EQ(installed(), old_programs());
        EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"ozra"});
        EXPECT_FALSE(std::filesystem::exists(dir_ / "outside"));

        // Another attempt needs no new check.
        node.stop_error.reset();
        // With both errors gone, the second attempt gets as far as unpacking in each case and
        // fails on the link again.
        node.start_error.reset();
        EXPECT_NE(error_of(updater.install()).find("is a link leading outside"), std::string::npos);
        EXPECT_EQ(node.stops, 2);
        EXPECT_EQ(pending_version(), "0.6.39");
    }
}

TEST_F(UpdaterTest, InstallWithoutACheckAnswersThatNothingIsReady) {
    FakeNode node;
    Updater updater(settings(publish(Release())), pending_, node);
    EXPECT_EQ(error_of(updater.install()), "no verified desktop update is ready");
    EXPECT_EQ(node.stops, 0);
    EXPECT_FALSE(node.restarting);
}

TEST_F(UpdaterTest, APoisonedSlotFailsBothCommandsWithoutTouchingTheNode) {
    FakeNode node;
    Updater updater(settings(publish(Release())), pending_, node);
    keep_newer_release(updater);
    // An exception thrown while the slot is being used passes through to the caller and leaves the
    // slot poisoned. From then on both commands answer with an error.
    EXPECT_THROW((void)pending_.with_slot([](std::optional<ReleaseUpdate>&) { throw std::bad_alloc(); }),
                 std::bad_alloc);
    const auto found = updater.check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "updater mutex poisoned");
    EXPECT_EQ(error_of(updater.install()), "updater mutex poisoned");
    EXPECT_FALSE(node.restarting);
    EXPECT_EQ(node.stops, 0);
}

TEST(PackageManagedCopy, IsAFolderInsideUsrButNotUsrLocalOwnedByRoot) {
    struct Case {
        const char* dir;
        uid_t owner;
        bool managed;
    };
    // The owner is passed in, so the table needs no real folders. /usr/localx and /usrx show that
    // whole path components count: comparing text prefixes would take the first for /usr/local and
    // the second for /usr.
    const Case cases[] = {
        {"/usr/lib/ozra", 0, true},   {"/usr/bin", 0, true},          {"/usr", 0, true},
        {"/usr/lib/ozra", 1000, false}, {"/usr/local/bin", 0, false}, {"/usr/local", 0, false},
        {"/usr/localx/bin", 0, true}, {"/usrx/bin", 0, false},        {"/opt/ozra", 0, false},
        {"/home/ann/.local/bin", 0, false}, {"/root/ozra", 0, false}, {"/", 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(package_managed_dir(c.dir, c.owner), c.managed) << c.dir << " " << c.owner;
    // Read from the file system: a system folder, the same through a relative
    // path, and the test's own folder.
    EXPECT_TRUE(installed_by_package_manager("/usr/bin"));
    EXPECT_TRUE(installed_by_package_manager("/usr/bin/../lib"));
    EXPECT_FALSE(installed_by_package_manager(std::filesystem::temp_directory_path()));
    // The path lies inside /usr, but a folder that does not exist has no owner to read, so the
    // answer is no.
    EXPECT_FALSE(installed_by_package_manager("/usr/no-such-folder"));
}

// The release host offers a newer release, yet a copy in a root-owned system
// folder offers nothing, drops what an earlier check kept and says why.
TEST_F(UpdaterTest, ACopyThePackageManagerInstalledOffersNothingAndSaysWhy) {
    FakeNode node;
    const std::string endpoint = publish(Release());
    Updater user_copy(settings(endpoint), pending_, node);
    keep_newer_release(user_copy);
    ASSERT_EQ(pending_version(), "0.6.39");

    UpdateSettings system = settings(endpoint);
    // The install directory is the one setting that differs. Endpoint, slot and node are the same,
    // so the refusal can come from nothing else.
    system.install_dir = "/usr/bin";
    Updater packaged(system, pending_, node);
    const auto found = packaged.check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), PACKAGE_MANAGED_COPY);
    // Unlike the other failed checks, this one also empties the slot, since this copy may not
    // install what was kept.
    EXPECT_EQ(pending_version(), std::nullopt);
    // The install names the package manager and not the empty slot, so the kind of copy is decided
    // before the slot's state is reported.
    EXPECT_EQ(error_of(packaged.install()), PACKAGE_MANAGED_COPY);
    EXPECT_EQ(node.stops, 0);
    EXPECT_FALSE(node.restarting);
    EXPECT_EQ(node.relaunched, std::nullopt);
}

// As root every directory is writable, so the install runs as another user in a child process.
TEST_F(UpdaterTest, AnInstallDirectoryTheUserCannotWriteFailsAtOnce) {
    FakeNode node;
    Updater updater(settings(publish(Release())), pending_, node);
    keep_newer_release(updater);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Another user needs execute permission on this directory to reach the install directory
    // inside it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    if (geteuid() != 0) chmod(install_dir().parent_path().c_str(), 0555);

    // The child works on its own copies of the node and the slot, so their state has to be checked
    // there. The parent sees only the exit status and the files on disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, because a process that has given up root may no longer
        // change it. Each failure has its own exit code, and _exit skips the destructors and exit
        // handlers that belong to the parent.
        if (geteuid() == 0 && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) _exit(10);
        const auto result = updater.install();
        if (result) _exit(11);
        if (result.error().find("is not writable by this user") == std::string::npos) _exit(12);
        if (node.stops != 0 || node.restarting) _exit(13);
        auto version = pending_.with_slot([](std::optional<ReleaseUpdate>& slot) { return slot.has_value(); });
        // Status 0 needs both layers: the slot could be read, and it still holds the release.
        _exit(version && *version ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Write permission on the parent is needed to remove what is in it, so it is given back before
    // the test ends.
    chmod(install_dir().parent_path().c_str(), 0755);
    EXPECT_EQ(installed(), old_programs());
    EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"ozra"});
}

}  // namespace
}  // namespace ozra::desktop::test
