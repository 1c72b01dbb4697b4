#pragma once
// The Ledger transactions a signed candidate carries: the pending
// transactions that pass alone, ranked by fee, chosen greedily within the
// candidate's size budget without two spends of one outpoint, and checked
// together; rebuilt one by one when the joint check fails.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::consensus_node {

// 512 bytes below the Ledger sidecar limit, for the candidate header.
inline constexpr std::uint64_t CANDIDATE_TRANSACTION_BUDGET = 523'776;

// consensus::check_pending_ledger_batch, or a stand-in in tests.
using LedgerBatchCheck = std::function<consensus::CResult<std::uint64_t>(
    const consensus::ConsensusState&, std::span<const consensus::Transaction>, std::uint64_t)>;

// The batch for a candidate of lottery height `lottery_height` on `tip`, in
// ascending id order; empty when nothing qualifies.
std::vector<consensus::Transaction> select_ledger_batch(const consensus::ConsensusState& tip,
                                                        const std::map<Hash32, consensus::Transaction>& pool,
                                                        std::uint64_t lottery_height, const LedgerBatchCheck& check);

}  // namespace ozra::app::consensus_node
