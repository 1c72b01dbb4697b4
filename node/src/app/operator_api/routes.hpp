#pragma once
// The operator handlers on the operator listener's route table: every
// management route, and the read routes of the peers, the pool, the peer
// targets, the ticket quote and the HTLC status. The node
// program registers them in the order of its route table.

#include "app/http_api/operator_routes.hpp"

namespace ozra::app::operator_api {

// POST /api/wallet .. /api/pool, then /api/hash-mining/heartbeat.
void add_management_routes(http_api::OperatorRoutes& routes);

void add_peers_route(http_api::OperatorRoutes& routes);
void add_pool_status_route(http_api::OperatorRoutes& routes);
void add_peer_targets_route(http_api::OperatorRoutes& routes);
void add_ticket_quote_route(http_api::OperatorRoutes& routes);
void add_htlc_status_route(http_api::OperatorRoutes& routes);

}  // namespace ozra::app::operator_api
