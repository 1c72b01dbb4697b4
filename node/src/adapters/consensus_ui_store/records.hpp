#pragma once
// Rows of ui.sqlite3 as the projection writes them and as the read queries
// return them. Every hash, key and address is 64 lowercase hexadecimal characters.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ozra::adapters::consensus_ui_store {

struct UiHeartbeat {
    std::uint64_t height = 0;
    std::string block_hash;
    std::optional<std::string> parent_hash;
    std::uint64_t timestamp = 0;
    std::string miner_public_key;
    std::string miner_address;
    std::optional<std::string> ledger_miner_public_key;
    std::optional<std::string> ledger_miner_address;
    std::string target;
    std::uint64_t ticket_count = 0;
    bool has_ledger_block = false;
    std::uint64_t ledger_transaction_count = 0;
    std::uint64_t ticket_budget = 0;
    std::uint64_t heartbeat_bytes = 0;
    std::uint64_t chain_bytes = 0;
    std::optional<std::uint64_t> interval_seconds;
    std::uint64_t minted = 0;
    std::uint64_t utxos = 0;
    std::uint64_t tracked_tickets = 0;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t active_tickets = 0;
    std::uint64_t ticket_weight = 0;

    friend bool operator==(const UiHeartbeat&, const UiHeartbeat&) = default;
};

struct UiMetric {
    std::uint64_t height = 0;
    std::uint64_t timestamp = 0;
    std::string target;
    bool has_ledger_block = false;
    std::uint64_t ledger_transaction_count = 0;
    std::uint64_t cumulative_ledger_transactions = 0;
    std::uint64_t heartbeat_bytes = 0;
    std::uint64_t chain_bytes = 0;
    std::optional<std::uint64_t> interval_seconds;
    std::uint64_t minted = 0;
    std::uint64_t utxos = 0;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t active_tickets = 0;
    std::uint64_t ticket_weight = 0;

    friend bool operator==(const UiMetric&, const UiMetric&) = default;
};

struct UiMinerRank {
    std::string address;
    std::uint64_t blocks = 0;
    std::uint64_t rewards = 0;

    friend bool operator==(const UiMinerRank&, const UiMinerRank&) = default;
};

struct UiLeaderboards {
    std::optional<std::uint64_t> from_height;
    std::optional<std::uint64_t> to_height;
    std::optional<std::uint64_t> from_timestamp;
    std::optional<std::uint64_t> to_timestamp;
    std::uint64_t heartbeats = 0;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t heartbeat_rewards = 0;
    std::uint64_t ledger_rewards = 0;
    std::uint64_t heartbeat_miner_count = 0;
    std::uint64_t ledger_winner_count = 0;
    std::vector<UiMinerRank> heartbeat_miners;
    std::vector<UiMinerRank> ledger_winners;

    friend bool operator==(const UiLeaderboards&, const UiLeaderboards&) = default;
};

struct UiMiningSummary {
    std::optional<std::uint64_t> from_height;
    std::optional<std::uint64_t> to_height;
    std::optional<std::uint64_t> from_timestamp;
    std::optional<std::uint64_t> to_timestamp;
    std::uint64_t heartbeats = 0;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t heartbeat_blocks = 0;
    std::uint64_t heartbeat_rewards = 0;
    std::uint64_t ledger_wins = 0;
    std::uint64_t ledger_rewards = 0;
    std::uint64_t tickets = 0;
    std::uint64_t ticket_budget = 0;
    std::uint64_t ticket_fees = 0;

    friend bool operator==(const UiMiningSummary&, const UiMiningSummary&) = default;
};

// The rewards of one key in one block; 0 where the key was not the miner or the winner.
struct WalletRewards {
    std::uint64_t heartbeat_reward = 0;
    std::uint64_t ledger_reward = 0;

    friend bool operator==(const WalletRewards&, const WalletRewards&) = default;
};

// Keyed by block hash.
using WalletRewardsByBlock = std::map<std::string, WalletRewards>;

// One wallet history page's rows, read in one transaction: the wallet's
// rewards and the block details of the same heights.
struct UiWalletPageRows {
    WalletRewardsByBlock rewards;
    std::vector<std::string> details;
};

struct ProjectedTicket {
    std::string ticket_id;
    std::string mining_public_key;
    std::uint64_t budget = 0;
    std::uint64_t fee = 0;

    friend bool operator==(const ProjectedTicket&, const ProjectedTicket&) = default;
};

// The 23 columns of one consensus_ui_heartbeats row, its block detail and its tickets.
struct ProjectionRow {
    std::uint64_t height = 0;
    std::string block_hash;
    std::optional<std::string> parent_hash;
    std::uint64_t timestamp = 0;
    std::string miner_public_key;
    std::string target;
    std::uint64_t ticket_count = 0;
    bool has_ledger_block = false;
    std::uint64_t ledger_transaction_count = 0;
    std::uint64_t cumulative_ledger_transactions = 0;
    std::uint64_t ticket_budget = 0;
    std::uint64_t heartbeat_bytes = 0;
    std::uint64_t chain_bytes = 0;
    std::optional<std::uint64_t> interval_seconds;
    std::uint64_t minted = 0;
    std::uint64_t utxos = 0;
    std::uint64_t tracked_tickets = 0;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t active_tickets = 0;
    std::uint64_t ticket_weight = 0;
    std::optional<std::string> ledger_miner_public_key;
    std::uint64_t heartbeat_reward = 0;
    std::uint64_t ledger_reward = 0;

    std::string detail_json;
    std::vector<ProjectedTicket> tickets;

    friend bool operator==(const ProjectionRow&, const ProjectionRow&) = default;
};

// The consensus_ui_status row.
struct ProjectionStatus {
    std::string tip_hash;
    std::uint64_t height = 0;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t minted = 0;
    std::uint64_t tracked_tickets = 0;
    std::uint64_t utxos = 0;

    friend bool operator==(const ProjectionStatus&, const ProjectionStatus&) = default;
};

struct ProjectionBatch {
    // Highest stored height still on the active chain; rows above it are replaced.
    std::optional<std::uint64_t> common_height;
    // Ascending heights, from genesis when there is no common height.
    std::vector<ProjectionRow> rows;
    ProjectionStatus status;
    // False when the rows stop below the tip at the pass's bound.
    bool reaches_tip = true;
};

// How much one pass may compute before it ends below the tip. The rows of a
// pass are all held until they are written; a store rebuilt for a chain of
// years would otherwise hold a row and its detail for every block at once.
struct ProjectionBound {
    std::size_t rows = SIZE_MAX;
    // Detail JSON is most of a row; a block with a large Ledger block makes a
    // detail of megabytes. At least one row is computed whatever its size.
    std::size_t detail_bytes = SIZE_MAX;
};

}  // namespace ozra::adapters::consensus_ui_store
