#pragma once
// The Ledger lottery: which tracked tickets win the draw of a Heartbeat, how
// winners are ordered, and which of them may author the sidecar of the next
// block (with the mandatory winner once the window's oldest Heartbeat has one).

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/biguint.hpp"
#include "base/bytes.hpp"
#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

inline constexpr std::uint64_t LOTTERY_START_DELAY = 6;

// One won draw.
struct Winner {
    Hash32 lottery_heartbeat{};
    std::uint64_t lottery_height = 0;
    Hash32 parent_anchor{};
    Hash32 ticket_id{};
    Hash32 mining_public_key{};
    std::uint64_t slot = 0;
    Hash32 lottery_output{};
    std::uint64_t weight = 0;

    friend bool operator==(const Winner&, const Winner&) = default;
};

// The winners that may author the sidecar of one child height, sorted by
// lottery height and then by compare_winners, and the winner that must be
// served at that height, if any.
struct InclusionWinners {
    std::vector<Winner> winners;
    std::optional<Winner> deadline_winner;

    friend bool operator==(const InclusionWinners&, const InclusionWinners&) = default;
};

// A ticket's slot and weight in the draw of one Heartbeat height.
struct LotterySlot {
    std::uint64_t slot = 0;
    std::uint64_t weight = 0;

    friend bool operator==(const LotterySlot&, const LotterySlot&) = default;
};

// The slot of a ticket at a Heartbeat height; none while the ticket is not active.
std::optional<LotterySlot> lottery_slot(const TrackedTicket& ticket, std::uint64_t height);

// tagged_hash("OZRA-LEDGER-LOT-v1", hash | anchor | ticket id | slot | seed).
Hash32 lottery_draw(const Heartbeat& heartbeat, const TrackedTicket& ticket, std::uint64_t slot);

// floor(2^256 * weight / (10 * total_weight)); total_weight must not be 0.
BigUint lottery_threshold(std::uint64_t weight, std::uint64_t total_weight);

// True when the draw is strictly below lottery_threshold(weight, total_weight).
bool draw_wins(const Hash32& draw, std::uint64_t weight, std::uint64_t total_weight);

// The winners of the draw of one recent Heartbeat, in ascending ticket id.
CResult<std::vector<Winner>> lottery_winners(const ConsensusState& state, const Heartbeat& heartbeat);

// Lower draw per unit of weight first; the smaller ticket id on a tie.
std::strong_ordering compare_winners(const Winner& a, const Winner& b);

// The winners eligible for the sidecar of the block at `height`, which must be
// the state's child height.
CResult<InclusionWinners> inclusion_winners(const ConsensusState& state, std::uint64_t height);

// True when the six fields by which a candidate names its winner match.
bool candidate_references(const CandidateHeader& candidate, const Winner& winner);

}  // namespace ozra::consensus
