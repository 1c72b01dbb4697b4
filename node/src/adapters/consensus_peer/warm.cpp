/*
 * Runs the full ledger check on the transactions of a Transactions or Candidates envelope against
 * a snapshot, for the sake of the signatures it caches; for other envelopes it does no work and
 * returns 0.
 */
#include "adapters/consensus_peer/warm.hpp"

#include <span>

#include "consensus/ledger_batch.hpp"

namespace ozra::adapters::consensus_peer {

namespace {

std::size_t warm(std::span<const consensus::Transaction> transactions, const consensus::ConsensusState& state) {
    std::size_t verified = 0;
    for (const auto& tx : transactions) {
        // The full check verifies every signature it reaches and caches those that hold.
        if (consensus::check_ledger_batch(state.utxos, std::span(&tx, 1), state.height)) ++verified;
    }
    return verified;
}

}  // namespace

std::size_t warm_signatures(const consensus_p2p::Envelope& envelope, const consensus::ConsensusState& tip_snapshot) {
    if (const auto* relay = envelope.get_if<consensus_p2p::Transactions>()) {
        return warm(relay->transactions, tip_snapshot);
    }
    std::size_t verified = 0;
    if (const auto* relay = envelope.get_if<consensus_p2p::Candidates>()) {
        for (const auto& candidate : relay->candidates) verified += warm(candidate.transactions, tip_snapshot);
    }
    return verified;
}

}  // namespace ozra::adapters::consensus_peer
