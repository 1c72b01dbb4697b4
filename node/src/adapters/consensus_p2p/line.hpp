#pragma once
// One envelope per line: compact JSON and a single LF.

#include <string>
#include <string_view>

#include "adapters/consensus_p2p/envelope.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_p2p {

// The line with or without its LF. Refuses oversized lines, malformed JSON
// (under "decoding P2P envelope") and envelopes out of shape. What one line
// costs in memory stays within a small multiple of its length.
Outcome<Envelope> decode_line(std::string_view line);

// The complete line, LF included.
Outcome<std::string> encode_line(const Envelope& envelope);

// The compact JSON of the payload alone, as it stands in a line.
void append_payload_json(std::string& out, const Envelope& envelope);

}  // namespace ozra::adapters::consensus_p2p
