#pragma once
// One unit of Heartbeat work taken from the node: the tip state to build on,
// the tickets and the Ledger block the next block carries. A snapshot; the
// producer releases the node mutex before turning it into a template or
// searching nonces on it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "consensus/lottery.hpp"
#include "consensus/types.hpp"

namespace ozra::app::consensus_node {

struct PreparedHeartbeat {
    consensus::ConsensusState parent;
    std::vector<consensus::TicketTransaction> tickets;  // ascending id
    std::optional<consensus::Sidecar> sidecar;

    Outcome<consensus::HeartbeatBlock> make_template(std::uint64_t timestamp, const Hash32& miner_public_key,
                                                     std::vector<consensus::RewardShare> reward_split) const;
    // make_template for several reward splits, each result the same as
    // make_template's; what they share is computed once and the rest on up
    // to `workers` threads. Runs on a blocking thread.
    std::vector<Outcome<consensus::HeartbeatBlock>> make_templates(
        std::uint64_t timestamp, const Hash32& miner_public_key,
        std::span<const std::vector<consensus::RewardShare>> reward_splits, std::size_t workers) const;
    // Searches until a block is found.
    Outcome<consensus::HeartbeatBlock> mine_with_workers(std::uint64_t timestamp, const Hash32& miner_public_key,
                                                         std::uint64_t workers) &&;
    // None when `stop` ended the search first.
    Outcome<std::optional<consensus::HeartbeatBlock>> mine_until_counted(std::uint64_t timestamp,
                                                                         const Hash32& miner_public_key,
                                                                         std::uint64_t workers,
                                                                         const std::atomic<bool>& stop,
                                                                         std::atomic<std::uint64_t>& hash_counter) &&;
};

// The winner's candidate over a batch, unsigned: the header fields from the
// winner and the Merkle root of the batch's transaction ids.
consensus::Sidecar unsigned_candidate(const consensus::Winner& winner, std::vector<consensus::Transaction> batch);

// The unsigned Ledger block with no transactions that serves a deadline winner.
consensus::Sidecar canonical_empty_fallback(const consensus::Winner& winner);

}  // namespace ozra::app::consensus_node
