#pragma once
// The money schedule of the chain: the Ledger subsidy, the release of ticket
// budgets block by block, the split of a Heartbeat payout and the monetary
// total that every state must balance against its minted supply.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

inline constexpr std::uint64_t INITIAL_LEDGER_SUBSIDY = 5'000'000'000ULL;
inline constexpr std::uint64_t SUBSIDY_HALVING_INTERVAL = 420'768;
// After this many Ledger blocks the next one takes the whole rest of the supply.
inline constexpr std::uint64_t LAST_HALVING_LEDGER_BLOCK = 13'885'343;
// A ticket pays out its budget over its duration plus this many blocks.
inline constexpr std::uint64_t TICKET_RELEASE_EXTRA_BLOCKS = 9;

// The subsidy of the next Ledger block for a minted supply and a count of
// Ledger blocks already applied. A supply above MAX_MONEY has nothing left to
// mint; callers that must refuse such a supply check it first.
std::uint64_t ledger_subsidy(std::uint64_t minted, std::uint64_t ledger_blocks);

// What a tracked ticket releases in the block at `height`. The arithmetic error
// when the ticket starts above that height.
CResult<std::uint64_t> ticket_release(const TrackedTicket& ticket, std::uint64_t height);

// What a tracked ticket has released after the block at `height`: the
// arithmetic error for a start above it, "ticket processed count out of range"
// once the ticket is past its last payment.
CResult<std::uint64_t> ticket_released_total(const TrackedTicket& ticket, std::uint64_t height);

// The outputs of a Heartbeat payout under their output indexes: each share its
// part (a share that rounds to 0 leaves a gap), the rest to the miner's address.
CResult<std::vector<std::pair<std::uint32_t, Output>>> heartbeat_payout_outputs(
    const Hash32& miner_public_key, std::span<const RewardShare> reward_split, std::uint64_t amount);

}  // namespace ozra::consensus
