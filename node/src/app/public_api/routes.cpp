/*
 * Binds the public paths to their handlers in two groups, each with its own CORS layer: the wallet
 * routes, which also share a body limit, and the statistics route. The explorer paths go to the
 * operator's route table instead and use neither group. A group is built once and shared by its
 * routes, so a change to it reaches all of them.
 */
#include "app/public_api/routes.hpp"

#include <memory>
#include <utility>

#include "app/public_api/cors.hpp"
#include "app/public_api/handlers.hpp"

namespace ozra::app::public_api {

namespace {

using http_api::Body;
using http_api::Group;
using http_api::Method;

// The preflight's own answer: 204, nothing else; its headers come from the CORS layer.
boost::asio::awaitable<Response> public_wallet_preflight(Request) { co_return Response{204, {}, {}}; }

}  // namespace

http_api::PublicRouter public_wallet_router(http_api::PublicContext context, PublicApiSettings settings) {
    http_api::PublicRouter router(std::move(context));
    add_public_wallet_routes(router, std::move(settings));
    return router;
}

void add_public_wallet_routes(http_api::PublicRouter& router, PublicApiSettings settings) {
    // One index serves the three handlers that look at pending spends. Each lambda holds a
    // shared_ptr to it, so it lives as long as the routes do, and a refresh made for one request
    // is there for the next, whichever of the three routes that takes.
    auto spenders = std::make_shared<PendingSpenderIndex>();

    auto wallet = std::make_shared<Group>();
    wallet->layers.push_back(public_wallet_cors(std::move(settings.hosted_wallet_origin)));
    wallet->body_limit = WALLET_BODY_LIMIT;
    wallet->wraps_wrong_method = true;

    router.add(Method::get, "/api/public/wallet/{address}", wallet, Body::none,
               [spenders](Request request) { return public_wallet_view(std::move(request), spenders); });
    router.add(Method::get, "/api/public/rewards/{block_hash}", wallet, Body::none, public_block_rewards);
    router.add(Method::post, "/api/public/wallet-addresses", wallet, Body::json,
               [spenders](Request request) { return public_wallet_addresses(std::move(request), spenders); });
    // Browsers send a preflight before a cross-origin POST with a JSON body, so each POST path
    // needs an OPTIONS route beside it. The plain GET routes have none.
    router.add(Method::options, "/api/public/wallet-addresses", wallet, Body::none, public_wallet_preflight);
    router.add(Method::post, "/api/public/wallet-activity", wallet, Body::json,
               [spenders](Request request) { return public_wallet_activity(std::move(request), spenders); });
    router.add(Method::options, "/api/public/wallet-activity", wallet, Body::none, public_wallet_preflight);
    router.add(Method::post, "/api/public/transactions", wallet, Body::json, submit_signed_transaction);
    router.add(Method::options, "/api/public/transactions", wallet, Body::none, public_wallet_preflight);

    auto read = std::make_shared<Group>();
    read->layers.push_back(public_read_cors());
    read->wraps_wrong_method = true;
    router.add(Method::get, "/api/public/stats", read, Body::none, public_stats);
}

void add_explorer_routes(http_api::OperatorRoutes& routes) {
    routes.read("/api/heartbeats", heartbeats);
    routes.read("/api/metrics", metrics);
    routes.read("/api/blocks/{block_hash}", block_detail);
    routes.read("/api/rewards/{block_hash}", block_rewards);
    routes.read("/api/mempool/{id}", mempool_item);
}

}  // namespace ozra::app::public_api
