#pragma once
// The public wallet listener's router, and the explorer routes that the
// operator listener serves beside its own.

#include <string>

#include "app/http_api/operator_routes.hpp"
#include "app/http_api/router.hpp"
#include "app/http_api/contexts.hpp"
#include "app/public_api/origin.hpp"

namespace ozra::app::public_api {

// The most a wallet route reads of a request body.
inline constexpr std::size_t WALLET_BODY_LIMIT = 1'048'576;

struct PublicApiSettings {
    // Checked by start-up with `check_hosted_wallet_origin`.
    std::string hosted_wallet_origin{DEFAULT_HOSTED_WALLET_ORIGIN};
};

// The eight wallet routes behind `public_wallet_cors` and the 1 MiB body
// limit, then GET "/api/public/stats" behind `public_read_cors`. No Host
// guard and no token: the origin layers decide which pages may call.
http_api::PublicRouter public_wallet_router(http_api::PublicContext context, PublicApiSettings settings = {});
// The same routes added to a router of the caller's.
void add_public_wallet_routes(http_api::PublicRouter& router, PublicApiSettings settings = {});

// GET "/api/heartbeats", "/api/metrics", "/api/blocks/{block_hash}",
// "/api/rewards/{block_hash}" and "/api/mempool/{id}", in this order.
void add_explorer_routes(http_api::OperatorRoutes& routes);

}  // namespace ozra::app::public_api
