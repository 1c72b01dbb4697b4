#pragma once
// Tracked tickets and lottery draws with a chosen outcome for the lottery tests.

#include <cstdint>

#include "base/bytes.hpp"
#include "consensus/hashing.hpp"
#include "consensus/lottery.hpp"
#include "consensus/types.hpp"
#include "support/filled.hpp"

namespace ozra::consensus::lottery_test {

using ozra::test::filled;

// A 32-byte value that is zero except for its first byte and last byte, so
// that ids sort by `first`.
inline Hash32 id_of(std::uint8_t first, std::uint8_t last = 0) {
    Hash32 out{};
    out[0] = first;
    out[31] = last;
    return out;
}

inline TrackedTicket tracked(const Hash32& id, std::uint64_t start, std::uint64_t budget, std::uint64_t duration,
                             const Hash32& mining_key = filled(0x33), const Hash32& seed = filled(0x44)) {
    return TrackedTicket{id, mining_key, seed, start, budget, duration};
}

// A ticket's seed chosen so that it wins (or loses) the draw of `heartbeat`;
// deterministic, as seeds are tried in order.
inline Hash32 seed_with_outcome(const Heartbeat& heartbeat, TrackedTicket ticket, std::uint64_t slot,
                                std::uint64_t weight, std::uint64_t total_weight, bool wins) {
    for (std::uint32_t attempt = 0;; ++attempt) {
        ticket.lottery_seed = Hash32{};
        for (int i = 0; i < 4; ++i) ticket.lottery_seed[28 + i] = static_cast<std::uint8_t>(attempt >> (24 - 8 * i));
        ticket.lottery_seed[0] = 0x5E;
        const Hash32 draw = lottery_draw(heartbeat, ticket, slot);
        if (draw_wins(draw, weight, total_weight) == wins) return ticket.lottery_seed;
    }
}

}  // namespace ozra::consensus::lottery_test
