#pragma once
// The pool's limits and deadlines, named once. The program runs with the
// defaults; tests shorten the deadlines.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ozra::app::stratum_pool {

using namespace std::chrono_literals;

struct PoolSettings {
    // Connections: in all, and from one IP address.
    std::size_t max_connections = 64;
    std::size_t max_connections_per_ip = 32;
    // A line with its line feed; one byte more ends the session.
    std::size_t max_line_bytes = 16384;
    std::size_t read_buffer_bytes = 8192;
    // Rejected shares in a row that end a session (after the reply).
    std::uint32_t max_rejections_in_a_row = 100;
    // Jobs a session keeps for late shares.
    std::size_t max_sent_jobs = 16;
    // Payout addresses served at a time.
    std::size_t max_payout_addresses = 16;
    // From the start of a session's line loop until it must be authorized.
    std::chrono::milliseconds authorize_deadline = 60s;
    // Silence allowed to an authorized session, since its last line.
    std::chrono::milliseconds idle_deadline = 900s;
    // One message must be written within this.
    std::chrono::milliseconds write_deadline = 30s;
    // How often the work board looks at the tip, and the age that renews work.
    std::chrono::milliseconds tip_check_interval = 250ms;
    std::chrono::seconds work_renewal_age = 30s;
    // Pause after a failed accept.
    std::chrono::milliseconds accept_pause = 100ms;
};

}  // namespace ozra::app::stratum_pool
