#pragma once
// The compact JSON form of the block detail views: every key of a view is
// written, in its fixed order, an absent optional value as null.

#include <string>
#include <vector>

#include "adapters/consensus_http/views/block_detail.hpp"

namespace ozra::adapters::consensus_http::views {

std::string block_detail_json(const BlockDetailView& view);

// The views that the mempool and reward answers embed, written alone.
std::string ledger_transaction_json(const LedgerTransactionView& view);
std::string block_input_json(const BlockInputView& view);
std::string ledger_block_json(const LedgerBlockView& view);
std::string reward_share_json(const RewardShareView& view);

}  // namespace ozra::adapters::consensus_http::views
