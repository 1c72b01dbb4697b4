#pragma once
// The P2P settings as the operator sees them: the ones saved in `p2p.json`
// beside the listener that runs now, which moves only at the next start.

#include <string>

#include "adapters/consensus_network/peer_address.hpp"
#include "app/http_api/contexts.hpp"

namespace ozra::app::http_api {

// Whether the running P2P listener is reachable from other hosts: not
// loopback, an IPv4-mapped loopback address included.
bool p2p_listener_is_public(const adapters::consensus_network::IpAddress& running);

// The compact JSON of the saved settings beside the running listener.
std::string p2p_settings_view_json(const OperatorContext& state);

}  // namespace ozra::app::http_api
