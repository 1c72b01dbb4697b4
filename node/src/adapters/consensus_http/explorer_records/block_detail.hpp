#pragma once
// The explorer's description of one Heartbeat block (rewards, tickets, the
// carried Ledger block, the reward split) and of pending transactions and
// tickets. The builders are pure over consensus values: the caller holds the
// node lock or owns the states it passes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "consensus/error.hpp"
#include "consensus/transition.hpp"
#include "consensus/types.hpp"

namespace ozra::adapters::consensus_http::explorer_records {

struct HeartbeatRewardView {
    std::uint64_t total = 0;
    std::uint64_t ledger_transaction_fees = 0;
    std::uint64_t ticket_inclusion_fees = 0;
    std::uint64_t expenditure = 0;

    friend bool operator==(const HeartbeatRewardView&, const HeartbeatRewardView&) = default;
};

struct LedgerRewardView {
    std::uint64_t total = 0;
    std::uint64_t subsidy = 0;
    std::uint64_t ledger_transaction_fees = 0;

    friend bool operator==(const LedgerRewardView&, const LedgerRewardView&) = default;
};

struct BlockRewardsView {
    HeartbeatRewardView heartbeat;
    // Present exactly when the block carries a Ledger block, even with all amounts 0.
    std::optional<LedgerRewardView> ledger;

    friend bool operator==(const BlockRewardsView&, const BlockRewardsView&) = default;
};

struct BlockOutputView {
    std::string owner;
    std::uint64_t value = 0;

    friend bool operator==(const BlockOutputView&, const BlockOutputView&) = default;
};

struct BlockInputView {
    std::string transaction_id;
    std::uint32_t output_index = 0;
    std::string public_key;
    std::string signature;
    std::optional<std::uint64_t> value;
    std::optional<std::string> owner;
    std::optional<std::string> htlc_branch;
    std::optional<std::string> preimage;

    friend bool operator==(const BlockInputView&, const BlockInputView&) = default;
};

struct TicketPurchaseView {
    std::string id;
    std::uint16_t version = 0;
    std::uint64_t budget = 0;
    std::uint64_t duration = 0;
    std::uint64_t lifecycle_heartbeats = 0;
    std::optional<std::uint64_t> fee;
    std::string fee_recipient;
    std::string mining_public_key;
    std::string lottery_seed;
    std::vector<BlockInputView> inputs;
    std::optional<BlockOutputView> change;

    friend bool operator==(const TicketPurchaseView&, const TicketPurchaseView&) = default;
};

struct FeeShareView {
    std::uint64_t value = 0;
    std::optional<std::string> owner;

    friend bool operator==(const FeeShareView&, const FeeShareView&) = default;
};

struct FeeSplitView {
    FeeShareView heartbeat_miner;
    FeeShareView ledger_winner;

    friend bool operator==(const FeeSplitView&, const FeeSplitView&) = default;
};

struct LedgerTransactionView {
    std::string id;
    std::uint16_t version = 0;
    std::vector<BlockInputView> inputs;
    std::vector<BlockOutputView> outputs;
    std::uint64_t total_output = 0;
    std::optional<std::uint64_t> fee;
    // Null exactly when `fee` is null.
    std::optional<FeeSplitView> fee_split;

    friend bool operator==(const LedgerTransactionView&, const LedgerTransactionView&) = default;
};

struct LedgerBlockView {
    std::string candidate_hash;
    std::optional<std::string> candidate_signature;
    bool deadline_fallback = false;
    std::string winning_ticket_id;
    std::string lottery_heartbeat;
    std::uint64_t lottery_height = 0;
    std::uint64_t slot = 0;
    std::vector<LedgerTransactionView> transactions;

    friend bool operator==(const LedgerBlockView&, const LedgerBlockView&) = default;
};

struct RewardShareView {
    std::string address;
    std::uint16_t basis_points = 0;

    friend bool operator==(const RewardShareView&, const RewardShareView&) = default;
};

struct BlockDetailView {
    std::string block_hash;
    std::uint64_t height = 0;
    BlockRewardsView rewards;
    std::vector<TicketPurchaseView> tickets;
    std::optional<LedgerBlockView> ledger;
    std::vector<RewardShareView> reward_split;

    friend bool operator==(const BlockDetailView&, const BlockDetailView&) = default;
};

// What a ticket and a state alone determine of its TicketPurchaseView; the
// block view and the mempool view add the rest.
struct TicketViewParts {
    std::optional<std::uint64_t> fee;
    std::string id;
    std::string mining_public_key;
    std::string lottery_seed;
    std::vector<BlockInputView> inputs;
    std::optional<BlockOutputView> change;
};

// Re-applies the block on its parent state for the amounts; without a parent
// state (genesis, or a state no longer held) every amount is 0 and every fee
// and input value unknown.
consensus::CResult<BlockDetailView> block_detail_view(const consensus::HeartbeatBlock& block,
                                                      const consensus::ConsensusState* parent_state);

// The same view from the block's transition on its parent state, for callers
// that have already run it: `applied` is null exactly when `parent_state` is.
consensus::CResult<BlockDetailView> block_detail_view(const consensus::HeartbeatBlock& block,
                                                      const consensus::ConsensusState* parent_state,
                                                      const consensus::TransitionResult* applied);

// The carried Ledger block; input values come from the parent state. The
// batch's known fees are split so that the miner's shares add up to exactly
// half of their sum rounded down, the block's Heartbeat fee share.
LedgerBlockView ledger_block_view(const consensus::Sidecar& sidecar, const consensus::ConsensusState* parent_state,
                                  const Hash32& miner_public_key, const std::optional<Hash32>& winner_public_key);

// Input values come from `state`; the fee split, when present, names no owners.
LedgerTransactionView transaction_view(const consensus::Transaction& tx, const consensus::ConsensusState* state);

BlockInputView input_view(const consensus::OutPoint& previous_output, const Hash32& public_key,
                          const Bytes& signature, const consensus::ConsensusState* state);

TicketViewParts ticket_view_parts(const consensus::TicketTransaction& ticket, const consensus::ConsensusState* state);

}  // namespace ozra::adapters::consensus_http::explorer_records
