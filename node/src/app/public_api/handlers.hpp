#pragma once
// The handlers of the public wallet listener and the explorer routes of the
// operator listener. Each takes its own copy of the public context (the
// operator listener's, narrowed) through the request; the node mutex is
// taken only for in-memory work and released before any JSON is written.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/http_api/router.hpp"
#include "app/public_api/pending_spenders.hpp"

namespace ozra::app::public_api {

using Request = http_api::PublicRequest;
using adapters::http_server::Response;
using SharedSpenders = std::shared_ptr<PendingSpenderIndex>;

// GET /api/public/wallet/{address}
boost::asio::awaitable<Response> public_wallet_view(Request request, SharedSpenders spenders);
// POST /api/public/wallet-addresses
boost::asio::awaitable<Response> public_wallet_addresses(Request request, SharedSpenders spenders);
// POST /api/public/wallet-activity
boost::asio::awaitable<Response> public_wallet_activity(Request request, SharedSpenders spenders);
// POST /api/public/transactions
boost::asio::awaitable<Response> submit_signed_transaction(Request request);
// GET /api/public/stats
boost::asio::awaitable<Response> public_stats(Request request);

// GET /api/blocks/{block_hash} (operator)
boost::asio::awaitable<Response> block_detail(Request request);
// GET /api/rewards/{block_hash} (operator) and /api/public/rewards/{block_hash}
boost::asio::awaitable<Response> block_rewards(Request request);
boost::asio::awaitable<Response> public_block_rewards(Request request);
// GET /api/heartbeats, /api/metrics, /api/mempool/{id} (operator)
boost::asio::awaitable<Response> heartbeats(Request request);
boost::asio::awaitable<Response> metrics(Request request);
boost::asio::awaitable<Response> mempool_item(Request request);

}  // namespace ozra::app::public_api
