#pragma once
// Relayed envelopes are held once, shared and never changed per peer, and are
// cut so that each one fits a single line: by the kind's item count and by the
// measured size of its encoded line. Items read from a peer in a compact form
// are written back in a longer one, so the count alone can overshoot the line
// limit, and then every connection's writer would refuse the envelope and end
// its connection.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_p2p/envelope.hpp"

namespace ozra::adapters::consensus_network {

using SharedEnvelope = std::shared_ptr<const consensus_p2p::Envelope>;

struct RelayCut {
    std::vector<SharedEnvelope> envelopes;
    // Items that cannot stand in an envelope line even alone.
    std::size_t dropped = 0;
};

RelayCut cut_transactions(std::vector<consensus::Transaction> items);
RelayCut cut_tickets(std::vector<consensus::TicketTransaction> items);
RelayCut cut_candidates(std::vector<consensus::Sidecar> items);

// The log line of items left out: none when nothing was dropped.
std::optional<std::string> dropped_items_line(std::string_view kind, std::size_t dropped);

}  // namespace ozra::adapters::consensus_network
