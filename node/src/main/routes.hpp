#pragma once
// The route tables of the two HTTP listeners, in the order the handler
// modules register on them.

#include <string>
#include <vector>

#include "app/http_api/router.hpp"
#include "base/error.hpp"
#include "app/http_api/contexts.hpp"
#include "main/options.hpp"

namespace ozra::main {

// The operator listener's table; the Host guard follows the configured
// --http address (not the bound one) and the --http-host names.
app::http_api::Router operator_router(const app::http_api::OperatorContext& state, const IpSocketAddress& http,
                                      const std::vector<std::string>& http_hosts);

// The build's hosted wallet origin must be a plain https origin before the
// public wallet listener may serve.
Status check_public_wallet_settings();

// The public wallet listener's table, on the public part of the state.
app::http_api::PublicRouter public_wallet_router(const app::http_api::OperatorContext& state);

}  // namespace ozra::main
