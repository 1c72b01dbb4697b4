#pragma once
// The miners' relays over the node's consensus relay: what a miner found or
// made goes to every peer connection through one relay, whose sender never
// waits, so the miners may call these from any thread.

#include <memory>
#include <utility>
#include <vector>

#include "adapters/consensus_network/consensus_relay.hpp"
#include "app/miners/heartbeat_miner.hpp"
#include "app/miners/ledger_miner.hpp"

namespace ozra::app::miners {

struct MinerRelays {
    BlockRelay block;
    TicketRelay tickets;
    CandidateRelay candidates;
};

template <class Sender>
MinerRelays relays_through(std::shared_ptr<adapters::consensus_network::ConsensusRelay<Sender>> relay) {
    return MinerRelays{
        [relay](consensus::HeartbeatBlock block) { relay->heartbeat(block); },
        [relay](std::vector<consensus::TicketTransaction> tickets) { relay->tickets(std::move(tickets)); },
        [relay](std::vector<consensus::Sidecar> candidates) { relay->candidates(std::move(candidates)); },
    };
}

}  // namespace ozra::app::miners
