/*
 * Works out when a read on a connection has to give up, how long a line may be, and which
 * announced address may be dialled back. No socket or clock is touched: the caller passes in the
 * time and tells whether part of a line is buffered.
 */
#include "adapters/consensus_network/connection_rules.hpp"

#include <algorithm>

#include "adapters/consensus_network/line_io.hpp"

namespace ozra::adapters::consensus_network {

namespace {

bool unspecified(const IpAddress& ip) { return ip.bytes == std::array<std::uint8_t, 16>{}; }

bool loopback_v6(const IpAddress& ip) {
    if (!ip.v6) return false;
    for (int i = 0; i < 15; ++i)
        if (ip.bytes[i] != 0) return false;
    return ip.bytes[15] == 1;
}

}  // namespace

ConnectionDeadlines::Instant ConnectionDeadlines::round_deadline(Instant now, bool line_pending) {
    if (!line_pending) {
        line_start_.reset();
        return idle_;
    }
    // Set only in the first round that sees the partial line, so bytes trickling in later cannot
    // move the deadline.
    if (!line_start_) line_start_ = now;
    return std::min(idle_, *line_start_ + timeouts_.line_finish);
}

std::size_t line_limit(bool has_peer_hello) {
    return has_peer_hello ? consensus_p2p::P2P_LINE_LIMIT : handshake_line_limit;
}

std::optional<PeerAddress> listen_address_candidate(const IpAddress& remote, std::string_view listen_addr) {
    const auto named = IpSocketAddress::parse(listen_addr);
    if (!named || named->port == 0) return std::nullopt;
    const IpAddress peer = remote.unmapped();
    if (unspecified(peer) || loopback_v6(peer) || (!peer.v6 && peer.bytes[0] == 127)) return std::nullopt;
    const IpAddress claimed = named->ip.unmapped();
    // Both sides are unmapped first, so an IPv4 peer seen through an IPv6 socket still matches its
    // plain IPv4 claim.
    if (!unspecified(claimed) && !(claimed.v6 == peer.v6 && claimed.bytes == peer.bytes)) return std::nullopt;
    IpAddress dial = peer;
    dial.scope_id = 0;
    return PeerAddress::from(IpSocketAddress{dial, named->port});
}

}  // namespace ozra::adapters::consensus_network
