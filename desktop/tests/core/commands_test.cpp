// The command dispatch: which page may call what, the arguments, and the
// update commands over an injected updater or none.
#include <gtest/gtest.h>

#include <future>

#include "core/commands.hpp"
#include "core/node_fixture.hpp"

namespace ozra::desktop {
namespace {

using namespace testing;

// One command succeeds and the other fails, so a test can see both an answer and an error text
// pass through the dispatch.
class FakeUpdates final : public UpdateService {
public:
    DesktopResult<std::optional<std::string>> check() override { return std::optional<std::string>("0.7.0"); }
    DesktopResult<bool> install() override { return unexpected(std::string("signature mismatch")); }
};

// Turns the callback of dispatch() into a return value. The reply may come during dispatch() or
// later from another thread, since the promise holds it until the future is read. A command that
// does not reply within WAIT_BOUND becomes the error "no reply" instead of hanging the test.
CommandResult call(Commands& commands, Page page, std::string_view name, std::string_view args = "") {
    std::promise<CommandResult> result;
    commands.dispatch(page, name, args, [&](CommandResult r) { result.set_value(std::move(r)); });
    auto future = result.get_future();
    if (future.wait_for(WAIT_BOUND) != std::future_status::ready) return unexpected(std::string("no reply"));
    return future.get();
}

// Runs without an updater: the check then answers null, while the install is an error. The cases
// also show the order of the checks: an unknown name is "not found", and a known command on the
// wrong page is refused even with valid arguments.
TEST_F(NodeFixture, CommandsAnswerOnlyTheirPageAndCheckTheirArguments) {
    auto desktop = make_desktop(home->path() / "never-started");
    std::vector<std::string> opened;
    // Records the address instead of opening it; returning true reports success to the command.
    Commands commands(*desktop, nullptr, [&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    struct Case {
        Page page;
        // A string_view with an explicit length, because some names hold a NUL:
        // "desktop_operator_token" has 22 characters, and the NUL and "x" make 24.
        std::string_view name;
        const char* args;
        std::optional<std::string> value;  // the answer, "" standing for null
        // Compared in full, and only when `value` is nullopt.
        std::string error;
    };
    const std::vector<Case> cases = {
        {Page::launcher, "desktop_operator_token", "", "", ""},
        {Page::node, "desktop_operator_token", "", std::nullopt, "command desktop_operator_token is not allowed on this page"},
        {Page::other, "check_desktop_update", "", std::nullopt, "command check_desktop_update is not allowed on this page"},
        {Page::launcher, "switch_desktop_network", "{\"network\":\"testnet\"}", std::nullopt,
         "command switch_desktop_network is not allowed on this page"},
        {Page::node, "plugin:shell|open", "", std::nullopt, "command plugin:shell|open not found"},
        // The page reads an error text as a C string: a NUL from its own input is shown, not the end.
        {Page::node, std::string_view("desktop_operator_token\0x", 24), "", std::nullopt,
         "command desktop_operator_token\\u0000x not found"},
        {Page::node, std::string_view("\0", 1), "", std::nullopt, "command \\u0000 not found"},
        {Page::node, "switch_desktop_network", "{\"network\":\"testnet\\u0000\\u0000\"}", std::nullopt,
         "unknown network testnet\\u0000\\u0000"},
        {Page::node, "check_desktop_update", "", "", ""},
        {Page::node, "install_desktop_update", "", std::nullopt, "desktop updates are not available in this build"},
        {Page::node, "switch_desktop_network", "", std::nullopt,
         "invalid args `network` for command `switch_desktop_network`: command switch_desktop_network missing required key network"},
        {Page::node, "switch_desktop_network", "{\"network\":7}", std::nullopt,
         "invalid args `network` for command `switch_desktop_network`: invalid type: integer `7`, expected a string"},
        {Page::node, "switch_desktop_network", "{\"network\":\"main\"}", std::nullopt, "unknown network main"},
        {Page::node, "open_url", "{\"url\":\"javascript:alert(1)\"}", std::nullopt,
         "only http, https and mailto addresses are opened"},
        {Page::node, "open_url", "{\"url\":\"https://example.org/downloads/\"}", "", ""},
        {Page::node, "open_url", "{\"url\":\"mailto:a@example.org\"}", "", ""},
        // Cut at the NUL, each would open another address than the one asked for.
        {Page::node, "open_url", "{\"url\":\"https://example.org/\\u0000.evil.example\"}", std::nullopt,
         "the address holds a NUL byte"},
        {Page::node, "open_url", "{\"url\":\"mailto:a@example.org\\u0000?body=x\"}", std::nullopt,
         "the address holds a NUL byte"},
        {Page::node, "open_url", "{\"url\":\"\\u0000\"}", std::nullopt, "the address holds a NUL byte"},
    };
    for (const auto& c : cases) {
        const auto result = call(commands, c.page, c.name, c.args);
        if (c.value) {
            // ASSERT rather than EXPECT: the next line dereferences the result, which must hold a
            // value.
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(result->value_or(""), *c.value) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
    // Only the two accepted addresses reached the opener, in table order. The javascript address
    // and the three with a NUL byte were refused before it was called.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/downloads/", "mailto:a@example.org"}));
}

// The same commands with an updater present: its version and its error text come back unchanged.
TEST_F(NodeFixture, UpdateCommandsGoToTheInjectedUpdater) {
    auto desktop = make_desktop(home->path() / "never-started");
    FakeUpdates updates;
    Commands commands(*desktop, &updates, nullptr);
    EXPECT_EQ(call(commands, Page::node, "check_desktop_update")->value_or(""), "0.7.0");
    EXPECT_EQ(call(commands, Page::node, "install_desktop_update").error(), "signature mismatch");
    // With no opener, a permitted address still gets an error naming it, so the page learns that
    // nothing was opened.
    EXPECT_EQ(call(commands, Page::node, "open_url", "{\"url\":\"https://example.org/\"}").error(),
              "could not open https://example.org/");
}

}  // namespace
}  // namespace ozra::desktop
