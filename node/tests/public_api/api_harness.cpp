/*
 * Sets up the HTTP servers for the public API tests and sends single requests to them. The
 * constructor turns its two arguments into harness options, including the callbacks that register
 * the routes, and each call then opens its own client and returns the parsed reply.
 */
#include "api_harness.hpp"

#include <stdexcept>

#include "app/explorer/handlers.hpp"
#include "app/public_api/routes.hpp"

namespace ozra::app::public_api::test {

namespace {

ozra::test::http::HttpHarnessOptions options(std::optional<std::filesystem::path> ui_store,
                                             std::optional<std::uint64_t> main_height) {
    ozra::test::http::HttpHarnessOptions options;
    // A given height, even 0, switches off the submission of all blocks; the 0 below only fills
    // the field when no height was given.
    options.all_fixture_blocks = !main_height;
    options.chain_height = main_height.value_or(0);
    options.ui_store_path = std::move(ui_store);
    options.operator_routes = [](http_api::OperatorRoutes& routes) {
        explorer::register_explorer_routes(routes);
        add_explorer_routes(routes);
    };
    options.public_routes = [](http_api::PublicRouter& router) {
        add_public_wallet_routes(router, {std::string(HOSTED)});
    };
    return options;
}

}  // namespace

ApiHarness::ApiHarness(std::optional<std::filesystem::path> ui_store, std::optional<std::uint64_t> main_height)
    : http_(options(std::move(ui_store), main_height)) {}

HttpAnswer ApiHarness::call(std::uint16_t port, const HttpCall& call) const {
    ozra::test::http::HttpRequest request;
    request.method = call.method;
    request.target = call.target;
    request.header("Host", "127.0.0.1");
    if (call.origin) request.header("Origin", *call.origin);
    if (call.content_type) request.header("Content-Type", *call.content_type);
    request.body = call.body;
    ozra::test::http::HttpClient client(port);
    // A refused request may be answered before its body is all sent.
    (void)client.send(request.bytes());
    // A HEAD reply has no body even if its headers state a length, so the reader must be told not
    // to wait for one.
    HttpAnswer answer{client.read_reply(call.method == "HEAD")};
    if (answer.status == 0) throw std::runtime_error("no answer to " + call.method + " " + call.target);
    return answer;
}

}  // namespace ozra::app::public_api::test
