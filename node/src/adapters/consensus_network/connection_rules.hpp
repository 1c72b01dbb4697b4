#pragma once
// The time and size rules of one connection and what a peer's Hello may make
// us dial, kept apart from the socket work so that they are plain values.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "adapters/consensus_network/peer_address.hpp"

namespace ozra::adapters::consensus_network {

inline constexpr std::chrono::seconds first_line_timeout{20};
inline constexpr std::chrono::seconds idle_timeout{1800};
inline constexpr std::chrono::seconds line_finish_timeout{300};
inline constexpr std::chrono::seconds hello_period{60};

// The three read-side durations; tests shorten them, the node uses the defaults.
struct ReadTimeouts {
    std::chrono::milliseconds first_line = first_line_timeout;
    std::chrono::milliseconds idle = idle_timeout;
    std::chrono::milliseconds line_finish = line_finish_timeout;
};

// The deadlines of the read side: a first complete line within 20 s of our
// Hello, then one every 1,800 s, and each started line finished within 300 s.
class ConnectionDeadlines {
public:
    using Instant = std::chrono::steady_clock::time_point;
    explicit ConnectionDeadlines(Instant hello_written, ReadTimeouts timeouts = {})
        : timeouts_(timeouts), idle_(hello_written + timeouts.first_line) {}

    // The deadline of a round; `line_pending` tells whether part of a line is buffered.
    Instant round_deadline(Instant now, bool line_pending);
    void line_completed(Instant now) {
        idle_ = now + timeouts_.idle;
        line_start_.reset();
    }

private:
    ReadTimeouts timeouts_;
    Instant idle_;
    std::optional<Instant> line_start_;
};

// The longest line, LF included: 16 KiB until the peer's Hello was accepted.
std::size_t line_limit(bool has_peer_hello);

// The address an inbound peer's Hello lets us dial back: only the IP it
// connected from (or an unspecified one standing for it), at the port it
// names, and never a loopback or unspecified remote.
std::optional<PeerAddress> listen_address_candidate(const IpAddress& remote, std::string_view listen_addr);

}  // namespace ozra::adapters::consensus_network
