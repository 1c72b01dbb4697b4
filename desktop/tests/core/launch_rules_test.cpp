// The pure rules of the desktop: how process events move a launch, which
// arguments and files a launch uses, and which page may call what.
#include <gtest/gtest.h>

#include <fstream>

#include "core/bootstrap_peers.hpp"
#include "core/bridge_policy.hpp"
#include "core/desktop_files.hpp"
#include "core/launcher_assets.hpp"
#include "core/node_launch.hpp"
#include "core/operator_token.hpp"
#include "support/desktop_test_support.hpp"

namespace ozra::desktop {
namespace {

using testing::PrivateHome;

// One row of the table: `events` are applied in order to `before`, and the launch must then equal
// `after`. The text inside Starting or Ready is the error reason collected so far; the text inside
// Failed is the final one.
struct ObserveCase {
    const char* name;
    NodeLaunch before;
    std::vector<LaunchEvent> events;
    NodeLaunch after;
};

// Only the ready line on stdout makes a launch ready, with nothing but trailing whitespace allowed
// around it. Lines starting with "Error: " on stderr leave a reason, and an exit turns the latest
// reason, or a fixed text if there is none, into Failed. Failed is final: later events do not
// change it.
TEST(NodeLaunchObserve, EventsMoveTheLaunchAsTheTableSays) {
    // A std::string, so that the cases can add text before and after the line.
    const std::string ready(READY_LINE);
    // Causes are joined to the reason with ": " and lose their number: "Error: a", "Caused by:",
    // "0: b" and "1: c: d" give "a: b: c: d". Literals such as "a\xff" "b" are split because b is
    // a hex digit and would be read as part of the escape. The bytes EF BF BD are U+FFFD, the
    // replacement character; the cut sequence E2 82 yields one of them, not two.
    const std::vector<ObserveCase> cases = {
        {"exact line", Starting{}, {StdoutLine{ready}}, Ready{}},
        {"trailing spaces and CR", Starting{}, {StdoutLine{ready + "  \r"}}, Ready{}},
        {"leading space", Starting{}, {StdoutLine{" " + ready}}, Starting{}},
        {"other port", Starting{}, {StdoutLine{"operator API: http://127.0.0.1:8081/api/status"}}, Starting{}},
        {"ready line on stderr", Starting{}, {StderrLine{ready}}, Starting{}},
        {"error reason kept", Starting{}, {StderrLine{"Error: x"}}, Starting{"x"}},
        {"last reason wins", Starting{}, {StderrLine{"Error: x"}, StderrLine{"Error: y"}}, Starting{"y"}},
        {"prefix without space", Starting{}, {StderrLine{"Error:x"}}, Starting{}},
        {"lower-case prefix", Starting{}, {StderrLine{"error: x"}}, Starting{}},
        {"reason trimmed at the end only", Starting{}, {StderrLine{"Error:  x \r"}}, Starting{" x"}},
        {"exit with a reason", Starting{}, {StderrLine{"Error: x"}, Terminated{1, 0}}, Failed{"x"}},
        {"silent exit", Starting{}, {Terminated{0, 0}}, Failed{"the node process stopped"}},
        {"exit after readiness", Ready{}, {Terminated{0, 0}}, Failed{"the node process stopped"}},
        {"error line after readiness keeps the token", Ready{}, {StderrLine{"Error: late"}}, Ready{"late"}},
        {"exit after error lines after readiness", Ready{},
         {StderrLine{"Error: a"}, StderrLine{"Error: b"}, Terminated{1, 0}}, Failed{"b"}},
        {"no reason from other lines after readiness", Ready{}, {StderrLine{"warning: x"}, Terminated{1, 0}},
         Failed{"the node process stopped"}},
        {"error event after readiness", Ready{}, {ProcessError{"pipe broke"}}, Failed{"pipe broke"}},
        {"failed stays failed on exit", Failed{"a"}, {Terminated{0, 0}}, Failed{"a"}},
        {"failed ignores readiness", Failed{"a"}, {StdoutLine{ready}}, Failed{"a"}},
        // The node's final report: its causes follow the first line.
        {"one cause added", Starting{},
         {StderrLine{"Error: binding P2P listener on 127.0.0.1:9444"}, StderrLine{""}, StderrLine{"Caused by:"},
          StderrLine{"    Address already in use (os error 98)"}, Terminated{1, 0}},
         Failed{"binding P2P listener on 127.0.0.1:9444: Address already in use (os error 98)"}},
        {"numbered causes in order", Starting{},
         {StderrLine{"Error: a"}, StderrLine{""}, StderrLine{"Caused by:"}, StderrLine{"    0: b"},
          StderrLine{"    1: c: d"}},
         Starting{"a: b: c: d"}},
        {"indented lines without the heading are no cause", Starting{},
         {StderrLine{"Error: a"}, StderrLine{"    b"}}, Starting{"a"}},
        {"another line ends the report", Starting{},
         {StderrLine{"Error: a"}, StderrLine{""}, StderrLine{"Caused by:"}, StderrLine{"warning: w"},
          StderrLine{"    b"}},
         Starting{"a"}},
        {"a new error starts afresh", Starting{},
         {StderrLine{"Error: a"}, StderrLine{""}, StderrLine{"Caused by:"}, StderrLine{"    b"},
          StderrLine{"Error: c"}, StderrLine{"    d"}},
         Starting{"c"}},
        {"causes after readiness", Ready{},
         {StderrLine{"Error: serving"}, StderrLine{""}, StderrLine{"Caused by:"}, StderrLine{"    broken"},
          Terminated{1, 0}},
         Failed{"serving: broken"}},
        {"causes after failure ignored", Failed{"a"}, {StderrLine{"Caused by:"}, StderrLine{"    b"}}, Failed{"a"}},
        {"invalid UTF-8 replaced", Starting{}, {StderrLine{"Error: a\xff" "b"}}, Starting{"a\xEF\xBF\xBD" "b"}},
        {"cut sequence is one replacement", Starting{}, {StderrLine{"Error: a\xE2\x82"}}, Starting{"a\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        // observe() changes the launch in place, so each case works on its own copy.
        NodeLaunch launch = c.before;
        for (const auto& event : c.events) observe(launch, event);
        EXPECT_EQ(launch, c.after) << c.name;
    }
}

// Each begin() opens a new generation, and events carry the generation they belong to. This keeps
// the late output or exit of a replaced node process from changing the state of its successor.
TEST(LaunchState, EventsOfAnOlderGenerationNeverTouchANewerOne) {
    LaunchState state;
    EXPECT_EQ(state.snapshot().generation, 0u);
    const auto first = state.begin();
    const auto second = state.begin();
    EXPECT_EQ(second, first + 1);
    int ready_calls = 0;
    // Three stale reports for the first generation: a ready line, an exit and a failure. None may
    // move the launch or run the callback.
    state.apply(first, StdoutLine{std::string(READY_LINE)}, [&] { ++ready_calls; });
    state.apply(first, Terminated{}, [&] { ++ready_calls; });
    state.fail(first, "old");
    EXPECT_EQ(state.snapshot().launch, NodeLaunch(Starting{}));
    state.apply(second, StdoutLine{std::string(READY_LINE)}, [&] { ++ready_calls; });
    // Exactly one call in total, so the callback ran for the second generation's ready line and
    // not for the first's.
    EXPECT_EQ(ready_calls, 1);
    EXPECT_EQ(state.snapshot().launch, NodeLaunch(Ready{}));

    const LaunchSnapshot kept = state.snapshot();
    // Opens a third generation, which restore() then discards: the earlier generation number comes
    // back together with its Ready state, not just the state alone.
    state.begin();
    state.restore(kept);
    EXPECT_EQ(state.snapshot().generation, second);
    EXPECT_EQ(state.snapshot().launch, NodeLaunch(Ready{}));
}

TEST(BootstrapPeers, ArgumentsComeFromEntriesOnlyAndTestnetNamesItsNetwork) {
    // Blank lines and comments give no arguments, even when indented or ended by CRLF.
    EXPECT_EQ(bootstrap_peer_args("# title\n\n  # indented comment\r\n\t\n"), std::vector<std::string>{});
    // Entries lose the whitespace around them, and the last one counts without a final newline.
    // Each entry becomes its own pair of flag and address.
    EXPECT_EQ(bootstrap_peer_args("# c\r\n a.example:9444 \r\nb:1\n#x\nc:2"),
              (std::vector<std::string>{"--bootstrap-peer", "a.example:9444", "--bootstrap-peer", "b:1",
                                        "--bootstrap-peer", "c:2"}));
    // On testnet the peer list is left out and only the network is named; on mainnet it is the
    // other way round.
    EXPECT_EQ(network_args("testnet", "a:1\n"), (std::vector<std::string>{"--network", "testnet"}));
    EXPECT_EQ(network_args("mainnet", "a:1\n"), (std::vector<std::string>{"--bootstrap-peer", "a:1"}));
}

TEST(DesktopFiles, SavedNetworkIsTestnetOnlyForThatExactWord) {
    PrivateHome home;
    const auto file = home.path() / NETWORK_FILE;
    // No file has been written yet, and a missing file means mainnet.
    EXPECT_EQ(saved_network(home.path()), "mainnet");
    // Whitespace around the word is ignored, but case and extra characters are not; text that is
    // not exactly "testnet", invalid UTF-8 included, falls back to mainnet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"testnet", "testnet"}, {"testnet\n", "testnet"}, {"  testnet \r\n", "testnet"}, {"Testnet", "mainnet"},
        {"main", "mainnet"},    {"", "mainnet"},          {"testnet2", "mainnet"},     {"\xff\xfe", "mainnet"},
    };
    for (const auto& [text, expected] : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before saved_network() reads it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(saved_network(home.path()), expected) << text;
    }
    ASSERT_TRUE(write_network(file, "testnet"));
    // Read back raw, because saved_network() would hide an added newline.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "testnet");

    // A file that is already gone counts as success, while a path that is a directory, as in the
    // last check, is a failure.
    EXPECT_TRUE(remove_if_present(home.path() / "absent"));
    ASSERT_TRUE(remove_if_present(file));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(remove_if_present(home.path()));
}

TEST(DesktopFiles, DataDirectoryFollowsXdgThenHome) {
    PrivateHome home;
    // Relies on XDG_DATA_HOME being unset at this point, so the path is built from the home
    // directory.
    EXPECT_EQ(*desktop_data_dir("app.id"), home.path() / ".local/share/app.id");
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(*desktop_data_dir("app.id"), std::filesystem::path("/srv/data/app.id"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    // The XDG base directory rules accept absolute paths only, so a relative value is ignored and
    // the home directory is used again.
    EXPECT_EQ(*desktop_data_dir("app.id"), home.path() / ".local/share/app.id");
    ::unsetenv("XDG_DATA_HOME");
}

TEST(OperatorToken, IsSixtyFourLowercaseHexAndFreshEachTime) {
    const auto a = random_secret();
    const auto b = random_secret();
    ASSERT_TRUE(a && b);
    // 64 hex digits carry 32 bytes, or 256 bits.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two random values of that size do not collide in practice, so equality would mean a fixed or
    // reused value.
    EXPECT_NE(*a, *b);
}

// Runs each address through page_of() and the resulting page through command_permission(). A known
// command on the wrong page is refused; a name that belongs to no page is unknown_command.
TEST(BridgePolicy, EachCommandBelongsToOnePage) {
    struct Case {
        const char* uri;
        const char* command;
        Permission expected;
    };
    const std::vector<Case> cases = {
        {"ozra-desktop://launcher/index.html", "desktop_operator_token", Permission::allowed},
        {"http://127.0.0.1:8080/", "desktop_operator_token", Permission::refused},
        {"http://127.0.0.1:8080/#wallet", "switch_desktop_network", Permission::allowed},
        {"http://127.0.0.1:8080/", "check_desktop_update", Permission::allowed},
        {"http://127.0.0.1:8080/", "install_desktop_update", Permission::allowed},
        {"http://127.0.0.1:8080/", "open_url", Permission::allowed},
        {"ozra-desktop://launcher/index.html", "switch_desktop_network", Permission::refused},
        {"ozra-desktop://launcher/index.html", "open_url", Permission::refused},
        {"http://127.0.0.1:8081/", "switch_desktop_network", Permission::refused},
        {"http://127.0.0.1:80800/", "check_desktop_update", Permission::refused},
        {"http://127.0.0.1:8080.evil.example/", "install_desktop_update", Permission::refused},
        {"http://localhost:8080/", "desktop_operator_token", Permission::refused},
        {"https://127.0.0.1:8080/", "open_url", Permission::refused},
        {"ozra-desktop://launcherx/index.html", "desktop_operator_token", Permission::refused},
        {"http://127.0.0.1:8080/", "plugin:shell|execute", Permission::unknown_command},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_permission(page_of(c.uri), c.command), c.expected) << c.uri << " " << c.command;
    }
}

TEST(BridgePolicy, NavigationStaysOnTheTwoOriginsAndOnlySafeSchemesGoOutside) {
    // The launcher and the node's origin load in the window, whatever fragment follows. Other
    // http, https and mailto addresses go outside, with the scheme matched regardless of case.
    // Everything else is blocked, including an unknown host under the ozra-desktop scheme and an
    // empty address.
    const std::vector<std::pair<const char*, Navigation>> cases = {
        {"ozra-desktop://launcher/index.html", Navigation::allow},
        {"http://127.0.0.1:8080/#operator-token=ab", Navigation::allow},
        {"https://example.org/", Navigation::open_externally},
        {"HTTP://example.org/", Navigation::open_externally},
        {"mailto:someone@example.org", Navigation::open_externally},
        {"http://127.0.0.2:8080/", Navigation::open_externally},
        {"file:///etc/passwd", Navigation::block},
        {"javascript:alert(1)", Navigation::block},
        {"tel:+100", Navigation::block},
        {"ozra-desktop://other/x", Navigation::block},
        {"about:blank", Navigation::block},
        {"", Navigation::block},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(navigation_for(uri), expected) << uri;
}

TEST(LauncherAssets, ThePageAndItsFilesAreEmbedded) {
    const auto page = launcher_asset("/index.html");
    // ASSERT, because the lines below dereference the page.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->bytes.find("<title>ozra</title>"), std::string_view::npos);
    // The closing "<" pins the end of the address, so a longer port such as 80801 would not match.
    EXPECT_NE(page->bytes.find("Waiting for http://127.0.0.1:8080<"), std::string_view::npos);
    ASSERT_TRUE(launcher_asset("/launcher.js"));
    // The script must name the command that the launcher page is permitted to call.
    EXPECT_NE(launcher_asset("/launcher.js")->bytes.find("desktop_operator_token"), std::string_view::npos);
    ASSERT_TRUE(launcher_asset("/launcher.css"));
    // Asset paths are looked up as written: one with ".." is not resolved to the page, and one
    // without the leading slash is not found.
    EXPECT_FALSE(launcher_asset("/../index.html"));
    EXPECT_FALSE(launcher_asset("index.html"));
}

}  // namespace
}  // namespace ozra::desktop
