/*
 * Checks a page's call against its permission, takes the argument it needs out of the JSON text
 * and answers through the reply callback. The token and the URL opener are answered on the calling
 * thread; the network switch and the update commands can block, so each runs on a worker thread
 * that replies itself. Finished workers are joined at the next asynchronous command and the rest
 * in the destructor, so the desktop and the update service must outlive this object.
 */
#include "core/commands.hpp"

#include "json/reader.hpp"
#include "json/value.hpp"

namespace ozra::desktop {
namespace {

// The text argument `key` of the call, or why it is missing.
Result<std::string, std::string> text_argument(std::string_view args_json, std::string_view command,
                                               std::string_view key) {
    const std::string refused =
        "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    json::Value args;
    // An empty text counts as an object without keys, so the caller hears of the missing key
    // rather than of bad JSON.
    json::Reader reader(args_json.empty() ? std::string_view("{}") : args_json);
    if (!reader.read_value(args) || !reader.finish()) return unexpected(refused + "the arguments are not JSON");
    const json::ValueRef root = args.root();
    if (root.kind() != json::Kind::Object) return unexpected(refused + "the arguments are not an object");
    const auto value = root.find(key);
    if (!value) return unexpected(refused + "command " + std::string(command) + " missing required key " +
                                  std::string(key));
    const auto text = value->as_string();
    if (!text) return unexpected(refused + "invalid type: " + value->describe() + ", expected a string");
    return std::string(*text);
}

// The text with each NUL written as the escape the page would have used: the
// window hands error texts to the page as C strings, which end at a NUL, and a
// command name or a network comes from the page as it wrote it.
std::string nul_escaped(std::string text) {
    // Each NUL grows into six characters, and the search goes on behind them: in "a\0b" the NUL
    // sits at 1 and the next search starts at 7, on the b.
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 6))
        text.replace(at, 1, "\\u0000");
    return text;
}

}  // namespace

Commands::Commands(Desktop& desktop, UpdateService* updates, UrlOpener open_url)
    : desktop_(desktop), updates_(updates), open_url_(std::move(open_url)) {}

Commands::~Commands() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers.swap(workers_);
    }
    // Joined without the lock, since a command may still run for long; the workers use this
    // object's members, so none may outlast it.
    for (auto& worker : workers) worker.thread.join();
}

void Commands::run_async(std::function<CommandResult()> work, CommandReply reply) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(workers_mutex_);
    std::erase_if(workers_, [](Worker& worker) {
        // A worker is joined before it counts as erasable, because destroying or assigning over a
        // thread that is still joinable ends the program.
        if (!worker.done->load()) return false;
        worker.thread.join();
        return true;
    });
    workers_.push_back(Worker{std::thread([work = std::move(work), reply = std::move(reply), done] {
                                  reply(work());
                                  // Set after the reply has returned, so the join above, made
                                  // under the lock, does not wait for a command still at work.
                                  done->store(true);
                              }),
                              done});
}

void Commands::dispatch(Page page, std::string_view name, std::string_view args_json, CommandReply reply) {
    // Wrapping the reply here covers every path below, the workers' too.
    reply = [reply = std::move(reply)](CommandResult result) {
        if (!result) result = unexpected(nul_escaped(std::move(result.error())));
        reply(std::move(result));
    };
    switch (command_permission(page, name)) {
    case Permission::unknown_command:
        reply(unexpected("command " + std::string(name) + " not found"));
        return;
    case Permission::refused:
        reply(unexpected("command " + std::string(name) + " is not allowed on this page"));
        return;
    case Permission::allowed:
        break;
    }
    if (name == CMD_OPERATOR_TOKEN) {
        reply(desktop_.operator_token());
        return;
    }
    if (name == CMD_SWITCH_NETWORK) {
        auto network = text_argument(args_json, name, "network");
        if (!network) return reply(unexpected(network.error()));
        run_async(
            [this, network = std::move(*network)]() -> CommandResult {
                // The bool is dropped: a switch given up because the desktop is quitting answers
                // null just like one that went through.
                auto switched = desktop_.switch_network(network);
                if (!switched) return unexpected(switched.error());
                return std::optional<std::string>();
            },
            std::move(reply));
        return;
    }
    if (name == CMD_OPEN_URL) {
        auto url = text_argument(args_json, name, "url");
        if (!url) return reply(unexpected(url.error()));
        // The system's handler takes a C string: it would open only what comes before the NUL.
        if (url->find('\0') != std::string::npos) return reply(unexpected(std::string(NUL_IN_URL)));
        if (!may_open_externally(*url)) return reply(unexpected("only http, https and mailto addresses are opened"));
        if (!open_url_ || !open_url_(*url)) return reply(unexpected("could not open " + *url));
        return reply(std::optional<std::string>());
    }
    if (name == CMD_CHECK_UPDATE) {
        if (!updates_) return reply(std::optional<std::string>());
        run_async([this]() -> CommandResult { return updates_->check(); }, std::move(reply));
        return;
    }
    // What is left is taken for the update install: an allowed command without a branch of its own
    // above would end up running it.
    if (!updates_) return reply(unexpected(std::string(NO_UPDATER)));
    run_async(
        [this]() -> CommandResult {
            auto installed = updates_->install();
            if (!installed) return unexpected(installed.error());
            return std::optional<std::string>();
        },
        std::move(reply));
}

}  // namespace ozra::desktop
