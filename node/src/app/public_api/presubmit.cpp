/*
 * Splits an early signature check in two, so that the node is needed only for the first step. That
 * step drops hopeless transactions and copies the tip's outputs and height; the second runs the
 * ledger check on the copy alone.
 */
#include "app/public_api/presubmit.hpp"

#include <span>
#include <vector>

#include "app/consensus_node/pool_limits.hpp"
#include "consensus/ledger_batch.hpp"

namespace ozra::app::public_api {

std::optional<TipOutputs> outputs_for_verification(const consensus_node::NodeState& node,
                                                   const consensus::Transaction& transaction, const Hash32& id,
                                                   std::uint64_t canonical_size) {
    // Size is compared first, so an oversized transaction costs no pool lookup; exactly
    // MAX_TRANSACTION_BYTES still passes.
    if (canonical_size > consensus_node::MAX_TRANSACTION_BYTES || node.transaction_pool().contains(id)) {
        return std::nullopt;
    }
    std::vector<consensus::OutPoint> outpoints;
    outpoints.reserve(transaction.inputs.size());
    for (const consensus::Input& input : transaction.inputs) outpoints.push_back(input.previous_output);
    if (!consensus_node::ensure_inputs_available(node.reserved_inputs(), outpoints)) return std::nullopt;
    const consensus::ConsensusState& tip = node.tip_state();
    return TipOutputs{tip.utxos, tip.height};
}

bool verify_before_admission(const TipOutputs& tip, const consensus::Transaction& transaction) {
    // The ledger check takes a batch, so the transaction is viewed in place as a span of length 1.
    return consensus::check_ledger_batch(tip.utxos, std::span(&transaction, 1), tip.height).has_value();
}

}  // namespace ozra::app::public_api
