/*
 * Builds protocol lines and opens connections that act as a peer of the node. A joined connection
 * passes through all three functions: hello_line fills a Hello from the selected chain parameters,
 * line_of encodes it, and joined_peer sends it.
 */
#include "sidecar/p2p_peer.hpp"

#include <stdexcept>
#include <utility>

#include "adapters/consensus_p2p/line.hpp"
#include "consensus/network.hpp"

namespace ozra::test {

namespace p2p = adapters::consensus_p2p;

std::string line_of(p2p::Envelope envelope) {
    auto line = p2p::encode_line(envelope);
    if (!line) throw std::runtime_error(line.error().chain());
    return *line;
}

std::string hello_line(const Hash32& tip_hash, std::uint64_t height) {
    p2p::Hello hello;
    const auto& params = consensus::chain_params();
    hello.network_id = std::string(params.network_id);
    hello.genesis_hash = params.genesis_hash;
    hello.height = height;
    hello.tip_hash = tip_hash;
    return line_of(p2p::Envelope{std::move(hello)});
}

RawSocket joined_peer(std::uint16_t port, const std::string& source, const consensus::HeartbeatBlock& tip) {
    RawSocket peer(port, source);
    // The node speaks first: its Hello is awaited up to the LF, and a close or timeout here
    // throws, which callers can take as being turned away.
    const auto hello = peer.read_until("\n");
    if (hello.closed || hello.timed_out) throw std::runtime_error("no Hello from the node for " + source);
    if (!peer.send(hello_line(tip.header.hash(), tip.header.height)))
        throw std::runtime_error("the node refused our Hello from " + source);
    return peer;
}

}  // namespace ozra::test
