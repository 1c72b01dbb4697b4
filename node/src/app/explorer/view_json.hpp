#pragma once
// The JSON form of the explorer's shared view records: compact, members in
// their fixed order, an absent value as null. The block-detail records are
// written by adapters/consensus_http/explorer_records/block_detail_json.hpp, the one
// writer of that form.

#include <cstdint>
#include <string>
#include <vector>

#include "app/explorer/reward_breakdown.hpp"
#include "app/explorer/view_records.hpp"
#include "app/explorer/wallet_activity.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ozra::app::explorer {

void json_write(json::Writer& w, const RewardInputView& view);
void json_write(json::Writer& w, const RewardOutputView& view);
void json_write(json::Writer& w, const RewardBreakdownView& view);
void json_write(json::Writer& w, const BlockRewardBreakdownView& view);
void json_write(json::Writer& w, const WalletActivityItem& item);
void json_write(json::Writer& w, const PublicWalletUtxo& utxo);
void json_write(json::Writer& w, const PublicTicketRank& rank);
void json_write(json::Writer& w, const PublicBalanceRank& rank);
void json_write(json::Writer& w, const PublicWalletAddressSummary& summary);

// The window's text. Reading takes exactly "hour", "day", "week" or "all";
// anything else fails with "unknown variant `{}`, expected one of …".
void json_write(json::Writer& w, PublicStatsWindow window);
bool json_read(json::Reader& r, PublicStatsWindow& window);
// A query value, already decoded, read by the same rule; the error names the
// whole value, whatever its bytes.
Result<PublicStatsWindow, std::string> parse_stats_window(std::string_view text);

// The member "output_index": its key, then the index in decimal.
void write_output_index(json::Writer& w, std::uint32_t output_index);
// The member "pending_transaction_ids": the ids as hex texts, [] for none.
void write_pending_transaction_ids(json::Writer& w, const std::vector<Hash32>& ids);
// The member "window" with the window's text.
void write_window(json::Writer& w, PublicStatsWindow window);

}  // namespace ozra::app::explorer
