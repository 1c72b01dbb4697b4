#include "main/routes.hpp"

#include "app/http_api/operator_routes.hpp"

namespace ozra::main {

app::http_api::Router operator_router(const app::http_api::ConsensusHttpState& state, const IpSocketAddress& http,
                                      const std::vector<std::string>& http_hosts) {
    app::http_api::OperatorRoutes routes(state.clone(), is_loopback(http), http_hosts);
    return std::move(routes.router());
}

app::http_api::Router public_wallet_router(const app::http_api::ConsensusHttpState& state) {
    return app::http_api::Router(state.clone());
}

}  // namespace ozra::main
