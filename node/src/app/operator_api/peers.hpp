#pragma once
// The operator's peers: the live connections, the outbound targets, and
// adding or removing a configured peer. No node mutex; the registry's own
// locks order the changes, and a refused change leaves the targets and
// `peers.json` as they were.

#include <string>
#include <vector>

#include "adapters/consensus_network/peer_registry.hpp"
#include "app/operator_api/refusal.hpp"
#include "json/record.hpp"

namespace ozra::app::operator_api {

struct PeerChangeRequest {
    std::string action;
    std::string address;
};
const json::Record<PeerChangeRequest>& json_record(const PeerChangeRequest*);

// The targets after the change, or 400 for an unreadable address or action,
// 409 with the whole chain for a refusal of the registry.
Answer<std::string> change_peer(adapters::consensus_network::PeerRegistry& registry, const PeerChangeRequest& request);

std::string connected_peers_json(const std::vector<adapters::consensus_network::ConnectedPeer>& peers);

}  // namespace ozra::app::operator_api
