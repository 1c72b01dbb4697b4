// The install around the real ozra-sidecar: stopped with SIGTERM and exit 0
// before the swap, started again after every failed install step.

#include "real_node.hpp"
#include "update/updater.hpp"
#include "update_fixture.hpp"

namespace ozra::desktop::test {
namespace {

using Kind = ArchiveEntry::Kind;
using ozra::test::read_file;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class RealNodeUpdate : public UpdateFixture {};

TEST_F(RealNodeUpdate, StopsTheNodeSwapsTheProgramsAndStartsTheNewOne) {
    RealNode node(marker());
    const auto started = node.start_node();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(node.serving());
    Updater updater(settings(publish(Release())), pending_, node);
    const auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    // The version that a default Release is published under.
    ASSERT_EQ(*found, std::optional<std::string>("0.6.39"));

    const auto installed_result = updater.install();
    ASSERT_TRUE(installed_result) << installed_result.error();
    EXPECT_EQ(node.stops(), 1);
    EXPECT_EQ(node.last_exit_code(), 0);
    // The one start is the test's own: after a successful install the updater relaunches the
    // desktop program and does not start the node itself.
    EXPECT_EQ(node.starts(), 1);
    EXPECT_FALSE(node.restarting);
    const auto expected = program_entries("new 0.6.39");
    EXPECT_EQ(installed(), (std::vector<std::pair<std::string, std::string>>{{"ozra-desktop", expected[0].data},
                                                                             {"ozra-sidecar", expected[1].data}}));
    EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"ozra"});
    EXPECT_EQ(node.relaunch_status(), 0);
    // The relaunched program wrote the marker, which shows that the new program ran and not the
    // old one. The relaunch waits for it to exit, so the file is complete by now.
    EXPECT_EQ(read_file(marker()), "new 0.6.39");
}

TEST_F(RealNodeUpdate, AFailedInstallLeavesTheOldProgramsTheNodeRunningAndTheUpdateKept) {
    const std::string absolute = (dir_ / "absolute").string();
    // The bad entry comes after two good programs, so the unpacking is already under way when it
    // is refused.
    const auto with = [](ArchiveEntry extra) {
        auto entries = program_entries("new");
        entries.push_back(std::move(extra));
        return entries;
    };
    struct Case {
        const char* what;
        Release release;
        const char* error;
        // Whether the failure comes late enough that the node was already stopped. Only the
        // flipped byte is found before that, by the signature check; the other archives are
        // properly signed and fail while being unpacked.
        bool node_stopped;
    };
    const Case cases[] = {
        {"a flipped byte", Release().tampered([](Bytes& b) { b[b.size() / 3] ^= 0x01; }),
         "does not match its signature", false},
        {"../x", Release().with_entries(with(file_entry("../x", "x"))), "leaves the archive through \"..\"", true},
        {"an absolute path", Release().with_entries(with(file_entry(absolute, "x"))), "is an absolute path", true},
        {"a link escaping", Release().with_entries(with(link_entry("escape", "../../x"))), "is a link leading outside",
         true},
        {"a hard link", Release().with_entries(with(link_entry("copy", "ozra-desktop", Kind::hardlink))),
         "is a hard link", true},
        {"a device node", Release().with_entries(with(special_entry("null", Kind::char_device))), "is a device node",
         true},
        {"an oversized entry", Release().with_entries(with(file_entry("big", std::string(300'000, 'z')))),
         "is larger than the update may unpack", true},
    };
    // One node lives through all the cases, so stops are compared with the count taken before each
    // install.
    RealNode node(marker());
    const auto started = node.start_node();
    ASSERT_TRUE(started) << started.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t before = node.pid();
        const int stops = node.stops();
        Updater updater(settings(publish(c.release)), pending_, node);
        const auto found = updater.check();
        ASSERT_TRUE(found) << found.error();
        // The check succeeds even for a bad archive, so the refusal has to come from install().
        ASSERT_EQ(*found, std::optional<std::string>("0.6.39"));

        const auto result = updater.install();
        EXPECT_NE(error_of(result).find(c.error), std::string::npos) << error_of(result);
        EXPECT_EQ(node.stops(), stops + (c.node_stopped ? 1 : 0));
        if (c.node_stopped) {
            EXPECT_EQ(node.last_exit_code(), 0);
            // A new pid proves that the node was really started again; in the other branch the
            // same pid proves that it was left alone.
            EXPECT_NE(node.pid(), before);
        } else {
            EXPECT_EQ(node.pid(), before);
        }
        EXPECT_TRUE(node.serving());
        EXPECT_FALSE(node.restarting);
        // The found update stays in its slot after the failure, so an install can be tried again
        // without a new check.
        EXPECT_EQ(pending_version(), "0.6.39");
        EXPECT_EQ(installed(), old_programs());
        EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"ozra"});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absolute)));
        // No case may relaunch the desktop; since the node is shared, this covers the earlier
        // cases too.
        EXPECT_FALSE(node.relaunch_status().has_value());
    }
    // The node started after the last failure must also end cleanly on SIGTERM.
    EXPECT_TRUE(node.stop_node());
    EXPECT_EQ(node.last_exit_code(), 0);
}

}  // namespace
}  // namespace ozra::desktop::test
