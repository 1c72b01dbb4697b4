/*
 * Takes the program from its arguments to an exit status. Help and version are answered before a
 * runtime exists; otherwise the runtime blocks on node_body, which prepares the node and then
 * serves until it ends. Errors from parsing, preparing and serving come back as values and leave
 * through report.
 */
#include "main/program.hpp"

#include <thread>

#include "app/explorer/status_view.hpp"
#include "app/runtime/runtime.hpp"
#include "base/line_writer.hpp"
#include "main/serving.hpp"
#include "main/startup.hpp"

namespace ozra::main {

namespace {

// The parameters are values, so they live in the coroutine's own frame while it is suspended.
boost::asio::awaitable<Status> node_body(NodeOptions options, EnvLookup env) {
    auto prepared = co_await prepare_node(std::move(options), std::move(env));
    if (!prepared) co_return Unexpected{std::move(prepared).error()};
    co_return co_await run_node(std::move(*prepared));
}

int report(const Error& error) {
    print_error_line(error.report());
    return 1;
}

}  // namespace

int run_program(std::span<const std::string> args, const EnvLookup& env) {
    auto parsed = parse_command_line(args, env);
    if (!parsed) return report(parsed.error());
    if (std::holds_alternative<HelpRequested>(*parsed)) {
        std::string_view usage = USAGE_TEXT;
        usage.remove_suffix(1);  // the line writer adds the final line feed
        print_line(usage);
        return 0;
    }
    if (std::holds_alternative<VersionRequested>(*parsed)) {
        print_line("ozra-sidecar " + std::string(app::explorer::APP_VERSION));
        return 0;
    }
    Status result;
    {
        // The inner block destroys the runtime before the result is reported, so the error line is
        // printed after the runtime has gone.
        app::runtime::Runtime runtime(std::thread::hardware_concurrency());
        result = runtime.block_on(node_body(std::get<NodeOptions>(std::move(*parsed)), env));
    }
    if (!result) return report(result.error());
    return 0;
}

}  // namespace ozra::main
