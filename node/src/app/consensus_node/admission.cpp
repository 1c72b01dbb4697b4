#include "app/consensus_node/admission.hpp"

#include <span>
#include <utility>

#include "app/consensus_node/node_state.hpp"
#include "consensus/hashing.hpp"
#include "consensus/ledger_batch.hpp"

namespace ozra::app::consensus_node {

TransactionVerdict check_against(const TipSnapshot& tip, const consensus::Transaction& transaction) {
    const consensus::ConsensusState& state = *tip.state;
    return TransactionVerdict{
        consensus::transaction_id(transaction), tip.tip_hash,
        consensus::check_pending_ledger_batch(state, std::span<const consensus::Transaction>(&transaction, 1),
                                              state.height)};
}

Status NodeState::precheck_transaction(const consensus::Transaction& transaction) const {
    const Bytes canonical = transaction.canonical(true);
    return transaction_prechecks(transaction, consensus::tagged_hash(consensus::tags::TX, canonical), canonical.size());
}

TipSnapshot NodeState::tip_snapshot() const {
    return TipSnapshot{chain_.tip_hash(), std::make_shared<const consensus::ConsensusState>(tip_state())};
}

void NodeState::offer_verdict(TransactionVerdict verdict) {
    const Hash32 id = verdict.id;
    verdicts_.insert_or_assign(id, std::move(verdict));
}

std::optional<consensus::CResult<std::uint64_t>> NodeState::take_verdict(const Hash32& id) {
    const auto found = verdicts_.find(id);
    if (found == verdicts_.end()) return std::nullopt;
    std::optional<consensus::CResult<std::uint64_t>> fee;
    if (found->second.tip_hash == chain_.tip_hash()) fee.emplace(std::move(found->second.fee));
    verdicts_.erase(found);
    return fee;
}

}  // namespace ozra::app::consensus_node
