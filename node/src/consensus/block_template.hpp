#pragma once
// Block templates and mining a child block.
//
// child_template builds the complete next Heartbeat block on a parent state,
// checked as a received block would be, so that only the nonce (and from the
// Stratum activation height the extranonce) remains to be found.
// mine_child_until_with_counter finds it with the nonce search on N scoped
// worker threads (nonce_search.hpp) and applies the found block.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "consensus/error.hpp"
#include "consensus/nonce_search.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

CResult<HeartbeatBlock> child_template(const ConsensusState& state, std::uint64_t timestamp,
                                       const Hash32& miner_public_key, std::vector<RewardShare> reward_split,
                                       std::vector<TicketTransaction> tickets, std::optional<Sidecar> sidecar);

// For each reward split, what child_template gives with it (the template or
// its error), the other arguments shared. What the templates share is done
// once: the steps before the reward split and the transition before the
// payout, and the hashing of the post-state encoding up to each template's
// own payout outputs. The rest runs on up to `workers` threads, the calling
// one included; the caller runs on a blocking thread.
std::vector<CResult<HeartbeatBlock>> child_templates(const ConsensusState& state, std::uint64_t timestamp,
                                                     const Hash32& miner_public_key,
                                                     std::span<const std::vector<RewardShare>> reward_splits,
                                                     std::vector<TicketTransaction> tickets,
                                                     std::optional<Sidecar> sidecar, std::size_t workers);

struct MinedBlock {
    HeartbeatBlock block;
    ConsensusState state;
};

// The mined block with its child state; nothing when the stop flag ended the
// search; "mining requires at least one worker" for no workers; the
// arithmetic error when the nonce space ran out.
CResult<std::optional<MinedBlock>> mine_child_until_with_counter(
    const ConsensusState& state, std::uint64_t timestamp, const Hash32& miner_public_key,
    std::vector<TicketTransaction> tickets, std::optional<Sidecar> sidecar, std::uint64_t workers,
    const std::atomic<bool>& stop, std::atomic<std::uint64_t>* hash_counter);

}  // namespace ozra::consensus
