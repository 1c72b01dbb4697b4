#pragma once
// The JSON form of the block detail views. Writing puts every key of a view
// in its fixed order, an absent optional value as null. Reading requires every
// non-optional key, takes a missing optional key as null (a missing
// reward_split as empty) and skips keys it does not know.

#include <string>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "json/record.hpp"

namespace ozra::adapters::consensus_http::explorer_records {

const json::Record<HeartbeatRewardView>& json_record(const HeartbeatRewardView*);
const json::Record<LedgerRewardView>& json_record(const LedgerRewardView*);
const json::Record<BlockRewardsView>& json_record(const BlockRewardsView*);
const json::Record<BlockOutputView>& json_record(const BlockOutputView*);
const json::Record<BlockInputView>& json_record(const BlockInputView*);
const json::Record<TicketPurchaseView>& json_record(const TicketPurchaseView*);
const json::Record<FeeShareView>& json_record(const FeeShareView*);
const json::Record<FeeSplitView>& json_record(const FeeSplitView*);
const json::Record<LedgerTransactionView>& json_record(const LedgerTransactionView*);
const json::Record<LedgerBlockView>& json_record(const LedgerBlockView*);
const json::Record<RewardShareView>& json_record(const RewardShareView*);
const json::Record<BlockDetailView>& json_record(const BlockDetailView*);

// The compact text stored per block in the screen-data store and served by the explorer.
std::string block_detail_json(const BlockDetailView& view);

}  // namespace ozra::adapters::consensus_http::explorer_records
