#pragma once
// The explorer's read handlers on the operator listener: the node status, the
// mempool list and the unlocked wallet's outputs, history and mining totals.
// They sit in the read group (no operator credential; the Host guard applies).
// On a listener that is not loopback the wallet pages are therefore open to
// anyone the Host guard admits: they show the wallet's outputs and history by
// design, and take no credential of their own.

#include <boost/asio/awaitable.hpp>

#include "app/http_api/operator_routes.hpp"
#include "app/http_api/router.hpp"

namespace ozra::app::explorer {

// GET /api/status.
boost::asio::awaitable<http_api::Response> status(http_api::Request request);
// GET /api/mempool.
boost::asio::awaitable<http_api::Response> mempool(http_api::Request request);
// GET /api/wallet/utxos, /api/wallet/activity and /api/wallet/mining-summary.
boost::asio::awaitable<http_api::Response> wallet_utxos(http_api::Request request);
boost::asio::awaitable<http_api::Response> wallet_activity(http_api::Request request);
boost::asio::awaitable<http_api::Response> wallet_mining_summary(http_api::Request request);

// Registers the five routes above in the read group.
void register_explorer_routes(http_api::OperatorRoutes& routes);

}  // namespace ozra::app::explorer
