#pragma once
// Where a block's two rewards come from and which outputs pay them, computed
// from the block's stored detail alone (no node, no store).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::app::explorer {

namespace sources {
inline constexpr std::string_view LEDGER_FEE_SHARE = "ledger_fee_share";
inline constexpr std::string_view INCLUSION_FEE = "inclusion_fee";
inline constexpr std::string_view EXPENDITURE = "expenditure";
inline constexpr std::string_view SUBSIDY = "subsidy";
inline constexpr std::string_view HEARTBEAT_PAYOUT = "heartbeat_payout";
}  // namespace sources

struct RewardInputView {
    // One of `sources`; never allocated per view.
    std::string_view source;
    // The transaction or ticket the amount comes from; none for a whole-block amount.
    std::optional<std::string> id;
    std::uint64_t value = 0;

    friend bool operator==(const RewardInputView&, const RewardInputView&) = default;
};

struct RewardOutputView {
    std::string_view source;
    std::string transaction_id;
    std::uint32_t output_index = 0;
    std::optional<std::string> owner;
    std::uint64_t value = 0;

    friend bool operator==(const RewardOutputView&, const RewardOutputView&) = default;
};

struct RewardBreakdownView {
    std::uint64_t total = 0;
    std::optional<std::string> owner;
    std::vector<RewardInputView> inputs;
    std::vector<RewardOutputView> outputs;

    friend bool operator==(const RewardBreakdownView&, const RewardBreakdownView&) = default;
};

struct BlockRewardBreakdownView {
    std::string block_hash;
    std::uint64_t height = 0;
    RewardBreakdownView heartbeat;
    // Present exactly when the detail has a Ledger reward.
    std::optional<RewardBreakdownView> ledger;

    friend bool operator==(const BlockRewardBreakdownView&, const BlockRewardBreakdownView&) = default;
};

using FeeShareSelector =
    std::function<const adapters::consensus_http::explorer_records::FeeShareView&(const adapters::consensus_http::explorer_records::FeeSplitView&)>;

// The reward's Ledger fee shares, one input per transaction with a non-zero
// share when those add up to `total`; else one whole-block input of `total`
// when it is not 0; else nothing.
std::vector<RewardInputView> itemised_inputs(
    const std::vector<adapters::consensus_http::explorer_records::LedgerTransactionView>& transactions,
    const FeeShareSelector& select, std::uint64_t total);

// Both rewards of the detailed block. Without the parent hash neither reward
// has outputs. Fails with the hex decoding message of a damaged detail or the
// consensus error of the payout split.
Outcome<BlockRewardBreakdownView> reward_breakdown(const adapters::consensus_http::explorer_records::BlockDetailView& detail,
                                                   const std::optional<Hash32>& parent_hash,
                                                   const Hash32& miner_public_key,
                                                   const std::optional<std::string>& ledger_owner);

}  // namespace ozra::app::explorer
