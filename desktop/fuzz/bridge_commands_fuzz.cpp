// Calls the desktop's commands as the bridge does for a page's message: the
// input's first line is the calling page's address, the second the command's
// name, the rest its argument object as JSON. The node is never started; the
// update service is absent.
// Beyond "no crash" it checks each answer against a model of the rules: which
// page may call what, the documented refusals of names and arguments, that
// only http, https and mailto addresses without a NUL reach the system's
// handler, and that every call gets exactly one reply.
//
// Coverage: desktop/src/core/commands.cpp
// Coverage: desktop/src/core/bridge_policy.cpp

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.hpp"
#include "json/json.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
using namespace ozra::desktop;

constexpr std::string_view NO_DATA_DIR = "no data directory while fuzzing";

Desktop& the_desktop() {
    static Desktop instance(DesktopConfig{"/nonexistent/ozra-sidecar",
                                          [] { return Result<std::filesystem::path, std::string>(
                                                   unexpected(std::string(NO_DATA_DIR))); },
                                          "", nullptr, nullptr});
    return instance;
}

Page model_page(std::string_view uri) {
    if (uri.starts_with("ozra-desktop://launcher/")) return Page::launcher;
    if (uri.starts_with("http://127.0.0.1:8080/")) return Page::node;
    return Page::other;
}

// The text argument by the rules, or the refusal.
Result<std::string, std::string> model_argument(std::string_view args, std::string_view command, std::string_view key) {
    const std::string refused = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    const auto value = json::parse_value(args.empty() ? std::string_view("{}") : args);
    if (!value) return unexpected(refused + "the arguments are not JSON");
    if (value->root().kind() != json::Kind::Object) return unexpected(refused + "the arguments are not an object");
    const auto member = value->root().find(key);
    if (!member) return unexpected(refused + "command " + std::string(command) + " missing required key " + std::string(key));
    const auto text = member->as_string();
    if (!text) return unexpected(refused + "invalid type: " + member->describe() + ", expected a string");
    return std::string(*text);
}

bool model_may_open(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
        scheme.push_back(c);
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// The answer the rules give; the opener takes addresses of even length.
CommandResult model(Page page, std::string_view name, std::string_view args) {
    const std::string command(name);
    const bool token = name == CMD_OPERATOR_TOKEN;
    const bool node_command = name == CMD_SWITCH_NETWORK || name == CMD_CHECK_UPDATE || name == CMD_INSTALL_UPDATE ||
                              name == CMD_OPEN_URL;
    if (!token && !node_command) return unexpected("command " + command + " not found");
    if (page != (token ? Page::launcher : Page::node)) return unexpected("command " + command + " is not allowed on this page");
    if (token || name == CMD_CHECK_UPDATE) return std::optional<std::string>();
    if (name == CMD_INSTALL_UPDATE) return unexpected(std::string(NO_UPDATER));
    if (name == CMD_SWITCH_NETWORK) {
        const auto network = model_argument(args, name, "network");
        if (!network) return unexpected(network.error());
        if (*network != "mainnet" && *network != "testnet") return unexpected("unknown network " + *network);
        return unexpected(std::string(NO_DATA_DIR));
    }
    const auto url = model_argument(args, name, "url");
    if (!url) return unexpected(url.error());
    if (url->find('\0') != std::string::npos) return unexpected(std::string("the address holds a NUL byte"));
    if (!model_may_open(*url)) return unexpected(std::string("only http, https and mailto addresses are opened"));
    if (url->size() % 2 != 0) return unexpected("could not open " + *url);
    return std::optional<std::string>();
}

// The page is handed error texts as C strings, so each NUL in one comes back
// written as its escape.
std::string shown_to_the_page(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\0') {
            shown += "\\u0000";
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\n');
    if (first == std::string_view::npos) return 0;
    const std::string_view uri = input.substr(0, first);
    input.remove_prefix(first + 1);
    const auto second = input.find('\n');
    const std::string_view name = input.substr(0, second);
    const std::string_view args = second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

    const Page page = page_of(uri);
    fuzz::expect(page == model_page(uri));
    std::atomic<int> replies = 0;
    std::optional<CommandResult> answer;
    std::optional<std::string> opened;
    {
        Commands commands(the_desktop(), nullptr, [&](const std::string& url) {
            fuzz::expect(!opened && model_may_open(url));
            opened = url;
            return url.size() % 2 == 0;
        });
        commands.dispatch(page, name, args, [&](CommandResult result) {
            fuzz::expect(replies.fetch_add(1) == 0);
            answer = std::move(result);
        });
    }
    fuzz::expect(replies.load() == 1 && answer.has_value());
    const CommandResult expected = model(page, name, args);
    fuzz::expect(answer->has_value() == expected.has_value());
    if (expected) {
        fuzz::expect(**answer == *expected);
    } else {
        fuzz::expect(answer->error() == shown_to_the_page(expected.error()));
    }
    if (opened) fuzz::expect(name == CMD_OPEN_URL && page == Page::node);
    return 0;
}
