/*
 * Builds the route tables of the operator listener and the public wallet listener from the same
 * operator state. For the operator, one builder holding a clone of the state is passed through the
 * handler modules, and its finished router is then moved out. The public table is built on a
 * PublicContext instead of the full operator state.
 */
#include "main/routes.hpp"

#include "app/explorer/handlers.hpp"
#include "app/http_api/operator_routes.hpp"
#include "app/operator_api/routes.hpp"
#include "app/public_api/routes.hpp"
#include "app/web_assets/asset_routes.hpp"

namespace ozra::main {

app::http_api::Router operator_router(const app::http_api::OperatorContext& state, const IpSocketAddress& http,
                                      const std::vector<std::string>& http_hosts) {
    app::http_api::OperatorRoutes routes(state.clone(), is_loopback(http), http_hosts);
    // The management group first, then the read group, each in its table order.
    app::operator_api::add_management_routes(routes);
    app::web_assets::add_asset_routes(routes);
    app::explorer::register_explorer_routes(routes);
    app::public_api::add_explorer_routes(routes);
    app::operator_api::add_peers_route(routes);
    app::operator_api::add_pool_status_route(routes);
    app::operator_api::add_peer_targets_route(routes);
    app::operator_api::add_ticket_quote_route(routes);
    app::operator_api::add_htlc_status_route(routes);
    return std::move(routes.router());
}

Status check_public_wallet_settings() {
    // These are the same default settings that public_wallet_router passes on, so the origin
    // checked here is the one served. open_listeners calls this before it binds the public port.
    return app::public_api::check_hosted_wallet_origin(app::public_api::PublicApiSettings{}.hosted_wallet_origin);
}

app::http_api::PublicRouter public_wallet_router(const app::http_api::OperatorContext& state) {
    return app::public_api::public_wallet_router(app::http_api::PublicContext(state),
                                                 app::public_api::PublicApiSettings{});
}

}  // namespace ozra::main
