#pragma once
// An envelope as the relay carries it: held once and encoded once where it
// is published, so that every connection writes the same immutable line
// instead of encoding its own copy.

#include <memory>
#include <optional>
#include <string>

#include "adapters/consensus_network/relay_cut.hpp"

namespace ozra::adapters::consensus_network {

class RelayedEnvelope {
public:
    // Empty: only a placeholder where a receive result must start out as
    // something (it holds no envelope and no line).
    RelayedEnvelope() = default;
    // None when the envelope does not encode (its line would pass the limit,
    // or its shape is refused): no connection could write it.
    static std::optional<RelayedEnvelope> encode(SharedEnvelope envelope);

    const consensus_p2p::Envelope& operator*() const { return *envelope_; }
    const consensus_p2p::Envelope* operator->() const { return envelope_.get(); }
    const SharedEnvelope& envelope() const { return envelope_; }
    // The line, LF included.
    const std::string& line() const { return *line_; }

private:
    RelayedEnvelope(SharedEnvelope envelope, std::shared_ptr<const std::string> line)
        : envelope_(std::move(envelope)), line_(std::move(line)) {}

    SharedEnvelope envelope_;
    std::shared_ptr<const std::string> line_;
};

}  // namespace ozra::adapters::consensus_network
