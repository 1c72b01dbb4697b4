#pragma once
// How the parts of the node outside the P2P service announce what the node
// accepted: every connection receives each published envelope and writes it
// to its peer. Each envelope is encoded once here, and every connection writes
// that one line. The sender is any broadcast sender of relayed envelopes whose
// `send` never waits (the runtime's broadcast channel in the node program).

#include <concepts>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/consensus_network/relay_cut.hpp"
#include "adapters/consensus_network/relayed_envelope.hpp"
#include "base/line_writer.hpp"

namespace ozra::adapters::consensus_network {

inline constexpr std::size_t relay_channel_capacity = 1024;

template <class S>
concept EnvelopeSender = std::copy_constructible<S> && requires(S s, RelayedEnvelope e) { s.send(std::move(e)); };

// Encodes the envelope and publishes its line; one that does not encode
// could be written by no connection and is left out.
template <EnvelopeSender Sender>
void publish(Sender& sender, SharedEnvelope envelope) {
    if (auto relayed = RelayedEnvelope::encode(std::move(envelope))) sender.send(std::move(*relayed));
}

// Publishes the envelopes of a cut in order; dropped items leave a log line.
template <EnvelopeSender Sender>
void publish_cut(Sender& sender, RelayCut cut, std::string_view kind) {
    if (auto line = dropped_items_line(kind, cut.dropped)) print_error_line(*line);
    for (SharedEnvelope& envelope : cut.envelopes) publish(sender, std::move(envelope));
}

template <EnvelopeSender Sender>
class ConsensusRelay {
public:
    explicit ConsensusRelay(Sender sender) : sender_(std::move(sender)) {}

    // A block found here goes out in compact form.
    void heartbeat(const consensus::HeartbeatBlock& block) {
        publish(sender_, std::make_shared<const consensus_p2p::Envelope>(
                             consensus_p2p::Envelope{consensus_p2p::CompactBlock::from_block(block)}));
    }
    void transactions(std::vector<consensus::Transaction> items) {
        publish_cut(sender_, cut_transactions(std::move(items)), "transactions");
    }
    void tickets(std::vector<consensus::TicketTransaction> items) {
        publish_cut(sender_, cut_tickets(std::move(items)), "tickets");
    }
    void candidates(std::vector<consensus::Sidecar> items) {
        publish_cut(sender_, cut_candidates(std::move(items)), "candidates");
    }

private:
    Sender sender_;
};

}  // namespace ozra::adapters::consensus_network
