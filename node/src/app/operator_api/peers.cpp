/*
 * Changes the outbound targets through the peer registry and writes the connected peers as JSON. A
 * change request passes its checks, address first, then action, then the registry's command
 * sender, before the registry is altered. The answer is the target list read afterwards.
 */
#include "app/operator_api/peers.hpp"

#include "json/writer.hpp"

namespace ozra::app::operator_api {

namespace net = adapters::consensus_network;

const json::Record<PeerChangeRequest>& json_record(const PeerChangeRequest*) {
    static const json::Record<PeerChangeRequest> record(
        "PeerChangeRequest",
        {json::field<&PeerChangeRequest::action>("action"), json::field<&PeerChangeRequest::address>("address")});
    return record;
}

Answer<std::string> change_peer(net::PeerRegistry& registry, const PeerChangeRequest& request) {
    auto address = net::PeerAddress::from_str(request.address);
    if (!address) return refuse(400, address.error().message());
    // The match is exact: "Add" is refused.
    const bool add = request.action == "add";
    if (!add && request.action != "remove") return refuse(400, "peer action must be add or remove");
    // Only the sender's availability matters here; the sender itself is dropped.
    if (auto sender = registry.command_sender(); !sender) return refuse(409, sender.error().chain());
    // Runs for a removal as well as an addition, and before either.
    registry.forget_own_address(*address);
    const Status changed = add ? registry.add_target(*address) : registry.remove_target(*address);
    if (!changed) return refuse(409, changed.error().chain());
    return net::targets_json(registry.targets());
}

std::string connected_peers_json(const std::vector<net::ConnectedPeer>& peers) {
    std::string out;
    json::Writer w(out);
    // Without peers the result is an empty array.
    w.begin_array();
    for (const net::ConnectedPeer& p : peers) {
        w.begin_object();
        w.key("address");
        w.string(p.address);
        w.key("direction");
        w.string(p.direction);
        w.key("connected_at");
        w.unsigned_integer(p.connected_at);
        w.key("heartbeat_height");
        // An unknown height is written as null, so each object has the same keys; the tip hash
        // likewise.
        if (p.heartbeat_height) {
            w.unsigned_integer(*p.heartbeat_height);
        } else {
            w.null();
        }
        w.key("tip_hash");
        if (p.tip_hash) {
            w.string(*p.tip_hash);
        } else {
            w.null();
        }
        w.key("syncing");
        w.boolean(p.syncing);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace ozra::app::operator_api
