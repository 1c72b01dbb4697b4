/*
 * Encodes an envelope once and ties it to the finished line, both shared and immutable; if
 * encoding fails there is no object at all.
 */
#include "adapters/consensus_network/relayed_envelope.hpp"

#include <utility>

#include "adapters/consensus_p2p/line.hpp"

namespace ozra::adapters::consensus_network {

std::optional<RelayedEnvelope> RelayedEnvelope::encode(SharedEnvelope envelope) {
    auto line = consensus_p2p::encode_line(*envelope);
    if (!line) return std::nullopt;
    return RelayedEnvelope(std::move(envelope), std::make_shared<const std::string>(std::move(*line)));
}

}  // namespace ozra::adapters::consensus_network
