#pragma once
// The mempool list: the first 200 pending transactions and tickets by id,
// each valued against the tip state. Built under the node mutex from the tip
// state and the two pending maps alone.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "base/bytes.hpp"
#include "consensus/types.hpp"
#include "json/writer.hpp"

namespace ozra::app::explorer {

// Entries shown of each pending map.
inline constexpr std::size_t MEMPOOL_PREVIEW = 200;

struct MempoolTransactionSummary {
    std::string id;
    std::uint16_t version = 0;
    std::uint64_t input_count = 0;
    std::uint64_t output_count = 0;
    std::uint64_t total_output = 0;
    std::optional<std::uint64_t> fee;
    std::optional<adapters::consensus_http::explorer_records::FeeSplitView> fee_split;

    friend bool operator==(const MempoolTransactionSummary&, const MempoolTransactionSummary&) = default;
};

struct MempoolTicketSummary {
    std::string id;
    std::uint16_t version = 0;
    std::uint64_t budget = 0;
    std::uint64_t duration = 0;
    std::uint64_t lifecycle_heartbeats = 0;
    std::optional<std::uint64_t> fee;
    std::string mining_public_key;

    friend bool operator==(const MempoolTicketSummary&, const MempoolTicketSummary&) = default;
};

struct MempoolView {
    std::vector<MempoolTransactionSummary> ledger_transactions;
    std::vector<MempoolTicketSummary> mining_tickets;

    friend bool operator==(const MempoolView&, const MempoolView&) = default;
};

// The summary fields of the transaction's view against the tip state.
MempoolTransactionSummary mempool_transaction_summary(const consensus::ConsensusState& tip,
                                                      const consensus::Transaction& tx);
MempoolTicketSummary mempool_ticket_summary(const consensus::ConsensusState& tip,
                                            const consensus::TicketTransaction& ticket);

MempoolView mempool_view(const consensus::ConsensusState& tip,
                         const std::map<Hash32, consensus::Transaction>& transactions,
                         const std::map<Hash32, consensus::TicketTransaction>& tickets);

void json_write(json::Writer& w, const MempoolTransactionSummary& summary);
void json_write(json::Writer& w, const MempoolTicketSummary& summary);
void json_write(json::Writer& w, const MempoolView& view);

}  // namespace ozra::app::explorer
