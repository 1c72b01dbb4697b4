// A page's message as the web view writes it, unpacked into the command and
// its argument text.
#include <gtest/gtest.h>

#include "core/bridge_message.hpp"

namespace ozra::desktop {
namespace {

TEST(BridgeMessage, UnpacksTheCommandAndItsArgumentText) {
    struct Case {
        const char* message;
        std::string_view command;
        std::string_view args;
    };
    const Case cases[] = {
        {R"({"command":"switch_desktop_network","args":{"network":"testnet"}})", "switch_desktop_network",
         R"({"network":"testnet"})"},
        {R"({"args":{"url":"https://example.org/"},"command":"open_url"})", "open_url", R"({"url":"https://example.org/"})"},
        {R"({"command":"desktop_operator_token","args":null})", "desktop_operator_token", ""},
        {R"({"command":"check_desktop_update"})", "check_desktop_update", ""},
        // Escapes are the command's text; the argument keeps its own as written.
        {R"({"command":"open\u005furl","args":{"url":"a\"b\u0000"}})", "open_url", R"({"url":"a\"b\u0000"})"},
        {R"({"command":"x\u0000y"})", std::string_view("x\0y", 3), ""},
        // Arguments of any kind go on to the command, which refuses what is not an object.
        {R"({"command":"open_url","args":[1,{"a":[]}]})", "open_url", R"([1,{"a":[]}])"},
        {R"({"command":"open_url","args":"text"})", "open_url", R"("text")"},
        {R"({"command":"open_url","args":-1.5e3})", "open_url", "-1.5e3"},
        // A command that is no text is no command.
        {R"({"command":7,"args":{}})", "", "{}"},
        {R"({"command":{"name":"open_url"},"args":{}})", "", "{}"},
        {R"({"command":null})", "", ""},
        // The later of two members wins.
        {R"({"command":"a","command":"open_url","args":{},"args":null})", "open_url", ""},
        {R"({"command":"open_url","command":1})", "", ""},
        // Other members are passed over.
        {R"({"id":3,"nested":{"command":"x"},"command":"open_url"})", "open_url", ""},
        {" {\n\"command\" : \"open_url\" ,\t\"args\" : {} } ", "open_url", "{}"},
        // Not one object: nothing.
        {"", "", ""},
        {"null", "", ""},
        {R"("open_url")", "", ""},
        {R"(["open_url",{}])", "", ""},
        {R"({"command":"open_url"} {})", "", ""},
        {R"({"command":"open_url",})", "", ""},
        {R"({"command":"open_url","args":{"url":})", "", ""},
        {R"({"command":"open_url","args":nul})", "", ""},
        {"{\"command\":\"open_\xff\"}", "", ""},
    };
    for (const auto& c : cases) {
        const BridgeCall call = unpack_bridge_message(c.message);
        EXPECT_EQ(call.command, c.command) << c.message;
        EXPECT_EQ(call.args_json, c.args) << c.message;
    }
}

}  // namespace
}  // namespace ozra::desktop
