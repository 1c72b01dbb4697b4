// The P2P settings route behind the real router on a loopback listener (the
// P2P listener runs on 127.0.0.1:19444): what it saves, byte for byte, and
// that start-up reads it back; the order of its checks, which agree with the
// checks start-up applies to the saved file; a file that cannot be written;
// and the token.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "adapters/consensus_local_state/preferences.hpp"
#include "app/operator_api/routes.hpp"
#include "operator_api/operator_options.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

namespace local = adapters::consensus_local_state;
namespace op = app::operator_api;

// Each test posts JSON to /api/settings/p2p through its own HttpHarness and then compares the
// places where a saved setting shows: the reply body, p2p.json in the harness directory, and the
// preference held in the running state. Within a test the requests share one harness, so what one
// request leaves behind is the starting point of the next. Most of the cases are tables of a
// request body and its expected result, walked by a loop that makes the same comparisons for each
// row.
std::optional<std::string> text_if_file(const std::filesystem::path& path) {
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The answer for settings saved beside the listener on 127.0.0.1:19444.
std::string view(bool public_enabled, unsigned port, const std::string& address_json) {
    // The running listener is private on port 19444, so a restart is due when the saved switch is
    // on or the saved port differs: (false, 19444) gives false, (false, 65535) gives true. The
    // address plays no part.
    const bool restart = public_enabled || port != 19444;
    // The reply is compared as a whole string, so key order and spacing count. address_json goes
    // in as it stands: the caller passes a quoted string or the bare word null.
    return std::string(R"({"public_enabled":)") + (public_enabled ? "true" : "false") + R"(,"bind_port":)" +
           std::to_string(port) + R"(,"public_address":)" + address_json +
           R"(,"runtime_address":"127.0.0.1:19444","runtime_public":false,"restart_required":)" +
           (restart ? "true" : "false") + R"(,"command_line_override":false})";
}

// Returns a copy made while the shared lock is held, so the comparison afterwards needs no lock.
local::P2pPreference current(const HttpHarness& harness) {
    std::shared_lock lock(harness.state().p2p_preference->lock);
    return harness.state().p2p_preference->value;
}

// The cases run against one harness, each save replacing the file of the one before, so a value
// left over from the previous case would show.
TEST(OperatorP2pSettings, SavedByteForByteAndReadBackByStartUp) {
    HttpHarness harness(operator_options());
    const std::filesystem::path p2p_json = harness.dir() / "p2p.json";
    // saved is the expected preference both in memory and after loading; file is the exact text
    // expected on disk, with the keys in one fixed order whatever order the body used.
    struct Case {
        std::string body;
        local::P2pPreference saved;
        std::string file;
    };
    // Ports 1 and 65535 are both ends of the accepted range. The \t in the first body is a JSON
    // escape inside a raw string, so it becomes a tab only when the body is parsed.
    const std::vector<Case> cases = {
        // Blanks around the address are dropped.
        {R"({"public_enabled":true,"bind_port":9555,"public_address":" 203.0.113.10:9444\t"})",
         {true, 9555, "203.0.113.10:9444"},
         R"({"public_enabled":true,"bind_port":9555,"public_address":"203.0.113.10:9444"})"},
        // Blanks only: no address.
        {R"({"public_enabled":false,"bind_port":19444,"public_address":"   "})",
         {false, 19444, std::nullopt},
         R"({"public_enabled":false,"bind_port":19444,"public_address":null})"},
        // Saved as the address prints itself, not as typed.
        {R"({"public_enabled":false,"bind_port":65535,"public_address":"[2001:DB8:0::0:1]:9444"})",
         {false, 65535, "[2001:db8::1]:9444"},
         R"({"public_enabled":false,"bind_port":65535,"public_address":"[2001:db8::1]:9444"})"},
        {R"({"public_enabled":true,"bind_port":1,"public_address":"[::ffff:192.0.2.1]:9444"})",
         {true, 1, "[::ffff:192.0.2.1]:9444"},
         R"({"public_enabled":true,"bind_port":1,"public_address":"[::ffff:192.0.2.1]:9444"})"},
        {R"({"public_enabled":false,"bind_port":19444,"public_address":"[fe80::1%2]:9444"})",
         {false, 19444, "[fe80::1%2]:9444"},
         R"({"public_enabled":false,"bind_port":19444,"public_address":"[fe80::1%2]:9444"})"},
        // Null and absent are no address.
        {R"({"public_enabled":true,"bind_port":19444,"public_address":null})",
         {true, 19444, std::nullopt},
         R"({"public_enabled":true,"bind_port":19444,"public_address":null})"},
        {R"({"bind_port":19444,"public_enabled":false})",
         {false, 19444, std::nullopt},
         R"({"public_enabled":false,"bind_port":19444,"public_address":null})"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = harness.call(harness.management_post("/api/settings/p2p", c.body));
        EXPECT_EQ(reply.status, 200u) << c.body;
        // view wants JSON text, so an address gets its quotes here and a missing one becomes null.
        EXPECT_EQ(reply.body, view(c.saved.public_enabled, c.saved.bind_port,
                                   c.saved.public_address ? '"' + *c.saved.public_address + '"' : "null"))
            << c.body;
        // text_if_file gives nullopt for a missing file, so a save that wrote nothing cannot pass
        // as an empty text.
        EXPECT_EQ(text_if_file(p2p_json), c.file) << c.body;
        EXPECT_EQ(current(harness), c.saved) << c.body;
        // load_p2p takes the directory, not the path of p2p.json. The assertion must stop the test
        // on failure, since the result is dereferenced next.
        const auto loaded = local::load_p2p(harness.dir().path());
        ASSERT_TRUE(loaded) << c.body << ": " << loaded.error().chain();
        EXPECT_EQ(*loaded, c.saved) << c.body;
        // The listener is on loopback: nothing is advertised.
        EXPECT_FALSE(harness.state().p2p_advertisement.get()) << c.body;
    }
    EXPECT_TRUE(harness.drain());
}

// A good setting is saved first; after each refusal the file and the preference in memory must
// still be exactly that one.
TEST(OperatorP2pSettings, ChecksInOrderAndARefusalChangesNothing) {
    HttpHarness harness(operator_options());
    const std::filesystem::path p2p_json = harness.dir() / "p2p.json";
    // Port 9555 appears in none of the refused bodies below, so even a partly applied request
    // would show.
    const std::string saved_file = R"({"public_enabled":true,"bind_port":9555,"public_address":"203.0.113.10:9444"})";
    const local::P2pPreference saved{true, 9555, "203.0.113.10:9444"};
    ASSERT_EQ(harness.call(harness.management_post("/api/settings/p2p",
                                                   R"({"public_enabled":true,"bind_port":9555,"public_address":"203.0.113.10:9444"})"))
                  .status,
              200u);

    const std::string port_message = "P2P port must be between 1 and 65535";
    const std::string address_message = "public P2P address must be IP:port, for example 203.0.113.10:9444";
    // In the cases below 422 means the body could not be read into a request, and 400 that it was
    // read but its values were refused.
    struct Case {
        std::string body;
        unsigned status;
        std::string message;  // the whole error, or for a body error a text it names
    };
    // The switch and port 9444 are acceptable, so only the address can be at fault. It comes last
    // in the body, which the slicing at the end of the loop relies on.
    const auto with_address = [](const std::string& address) {
        return R"({"public_enabled":true,"bind_port":9444,"public_address":")" + address + R"("})";
    };
    // Several bodies carry two faults to show which one wins: port 0 with the address node:9444
    // answers the port message, and port 0 without public_enabled answers 422 for the missing
    // field. Port 65536 already fails as a body error, while 0 gets as far as the range check. A
    // zone given by name, %eth0, is refused here although the numeric %2 is saved in the test
    // above.
    const std::vector<Case> cases = {
        // The port before the address.
        {R"({"public_enabled":true,"bind_port":0,"public_address":"node:9444"})", 400, port_message},
        {R"({"public_enabled":false,"bind_port":0})", 400, port_message},
        // Body errors come first of all.
        {R"({"public_enabled":true,"bind_port":65536,"public_address":"node:9444"})", 422, "bind_port"},
        {R"({"bind_port":0})", 422, "public_enabled"},
        {R"({"public_enabled":true,"bind_port":9444,"public_address":5})", 422, "public_address"},
        {with_address("node:9444"), 400, address_message},
        {with_address("203.0.113.10"), 400, address_message},
        {with_address("203.0.113.10:65536"), 400, address_message},
        {with_address("203.0.113.10:"), 400, address_message},
        {with_address("203.0.113:9444"), 400, address_message},
        {with_address("203.0.113.010:9444"), 400, address_message},
        {with_address("2001:db8::1:9444"), 400, address_message},
        {with_address("[2001:db8::1]"), 400, address_message},
        {with_address("[2001:db8::1]9444"), 400, address_message},
        {with_address("[fe80::1%eth0]:9444"), 400, address_message},
        {with_address("203.0.113.10 :9444"), 400, address_message},
    };
    for (const Case& c : cases) {
        const HttpReply reply = harness.call(harness.management_post("/api/settings/p2p", c.body));
        EXPECT_EQ(reply.status, c.status) << c.body;
        // A body error only has to name the field; its remaining wording is not pinned down. The
        // other refusals must match in full.
        if (c.status == 422) {
            EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
        } else {
            EXPECT_EQ(reply.body, error_body(c.message)) << c.body;
        }
        EXPECT_EQ(text_if_file(p2p_json), saved_file) << c.body;
        EXPECT_EQ(current(harness), saved) << c.body;
        // Start-up would refuse the same address in a saved file.
        if (c.message == address_message) {
            // The searched text is 18 characters long, so at is the first character of the
            // address. For node:9444 the match is at 40 and at becomes 58.
            const std::size_t at = c.body.find(R"("public_address":")") + 18;
            // The 2 drops the closing quote and brace: with node:9444 the body has 69 characters,
            // and 69 - 58 - 2 = 9 is the length of the address.
            const std::string address = c.body.substr(at, c.body.size() - at - 2);
            // Port 9444 is in range, so this refusal too can only come from the address.
            EXPECT_FALSE(local::validate_p2p({true, 9444, address})) << address;
        }
    }
    EXPECT_TRUE(harness.drain());
}

// The directory in the file's place is not empty, so it can neither be opened for writing nor
// replaced by renaming a file over it.
TEST(OperatorP2pSettings, AFailedSaveAnswersItsChainAndChangesNothing) {
    HttpHarness harness(operator_options());
    const std::filesystem::path p2p_json = harness.dir() / "p2p.json";
    // Permissions do not stop root: a directory stands in the file's place.
    std::filesystem::create_directories(p2p_json / "in-the-way");
    const local::P2pPreference before = current(harness);

    // An address refused is refused before the save is tried.
    const HttpReply refused = harness.call(harness.management_post(
        "/api/settings/p2p", R"({"public_enabled":true,"bind_port":9444,"public_address":"node:9444"})"));
    // The path is already blocked here, so 400 instead of the 500 below shows that the save was
    // not reached.
    EXPECT_EQ(refused.status, 400u);

    const HttpReply unsaved = harness.call(harness.management_post(
        "/api/settings/p2p", R"({"public_enabled":true,"bind_port":9555,"public_address":"203.0.113.10:9444"})"));
    // A failed save is a 500 on this route, while the pool settings route answers its failed save
    // with 400.
    EXPECT_EQ(unsaved.status, 500u);
    // rfind with position 0 tests for a prefix. The system's part of the message can vary, so only
    // the start and the file name are checked.
    EXPECT_EQ(unsaved.body.rfind(R"({"error":")", 0), 0u) << unsaved.body;
    EXPECT_NE(unsaved.body.find("p2p.json"), std::string::npos) << unsaved.body;
    // The preference in memory must not run ahead of the disk, or the settings shown would be lost
    // at the next start.
    EXPECT_EQ(current(harness), before);
    EXPECT_FALSE(harness.state().p2p_advertisement.get());
    // The failed save must not have cleared away what stood in its place.
    EXPECT_TRUE(std::filesystem::is_directory(p2p_json / "in-the-way"));

    // Once the way is clear the same request is saved.
    std::filesystem::remove_all(p2p_json);
    EXPECT_EQ(harness.call(harness.management_post(
                               "/api/settings/p2p",
                               R"({"public_enabled":true,"bind_port":9555,"public_address":"203.0.113.10:9444"})"))
                  .status,
              200u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(current(harness), (local::P2pPreference{true, 9555, "203.0.113.10:9444"}));
    EXPECT_TRUE(harness.drain());
}

TEST(OperatorP2pSettings, OnlyWithTheToken) {
    HttpHarness harness(operator_options(true, std::string(64, 'k')));
    const HttpRequest post =
        harness.management_post("/api/settings/p2p", R"({"public_enabled":false,"bind_port":9555})");
    // Derived from the valid request, so the missing credentials are what the refusal is about.
    const HttpRequest without_token = without_credentials(harness, post);
    const HttpReply refused = harness.call(without_token);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, error_body("authentication required"));
    // Starts from the request without credentials, so the wrong token is the only one sent. It has
    // the same length as the right one and differs in its characters.
    HttpRequest wrong_token = without_token;
    wrong_token.header("Authorization", "Bearer " + std::string(64, 'j'));
    EXPECT_EQ(harness.call(wrong_token).status, 401u);
    EXPECT_FALSE(std::filesystem::exists(harness.dir() / "p2p.json"));
    EXPECT_EQ(current(harness), local::P2pPreference{});

    // The request refused above now succeeds with its token, so the body was not the reason for
    // the 401.
    const HttpReply saved = harness.call(post);
    EXPECT_EQ(saved.status, 200u);
    // Port 9555 differs from the running 19444, so view expects restart_required to be true
    // although the switch is off.
    EXPECT_EQ(saved.body, view(false, 9555, "null"));
    EXPECT_EQ(text_if_file(harness.dir() / "p2p.json"), R"({"public_enabled":false,"bind_port":9555,"public_address":null})");
    EXPECT_TRUE(harness.drain());
}

}  // namespace
}  // namespace ozra::test::http
