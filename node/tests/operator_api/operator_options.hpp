#pragma once
// The operator listener of the end-to-end harness with every management and
// read route of the operator handlers, and no public routes.

#include <optional>
#include <string>

#include "app/operator_api/routes.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {

inline HttpHarnessOptions operator_options(bool wallet_unlocked = true,
                                           std::optional<std::string> token = std::nullopt) {
    namespace op = app::operator_api;
    HttpHarnessOptions options;
    options.wallet_unlocked = wallet_unlocked;
    options.operator_token = std::move(token);
    options.local_browser = !options.operator_token;
    options.operator_routes = [](app::http_api::OperatorRoutes& routes) {
        op::add_management_routes(routes);
        op::add_peers_route(routes);
        op::add_peer_targets_route(routes);
        op::add_ticket_quote_route(routes);
        op::add_htlc_status_route(routes);
        op::add_pool_status_route(routes);
    };
    options.public_routes = [](app::http_api::PublicRouter&) {};
    return options;
}

// The body of a refusal with `message`.
inline std::string error_body(const std::string& message) { return R"({"error":")" + message + R"("})"; }

// The same management request with only its Host and content type: no token,
// no Origin.
inline HttpRequest without_credentials(const HttpHarness& harness, HttpRequest request) {
    request.headers.clear();
    request.header("Host", harness.operator_host()).header("Content-Type", "application/json");
    return request;
}

}  // namespace ozra::test::http
