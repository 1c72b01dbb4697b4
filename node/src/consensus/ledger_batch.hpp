#pragma once
// Validation of an ordered batch of Ledger transactions against a set of
// unspent outputs. Nothing is changed: the result says what applying the
// batch would create, spend and pay in fees.

#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

struct LedgerBatch {
    // Every created output under {transaction id, position}, in batch order.
    std::vector<std::pair<OutPoint, Output>> outputs;
    std::set<OutPoint> spent;
    std::uint64_t fees = 0;

    friend bool operator==(const LedgerBatch&, const LedgerBatch&) = default;
};

// The full rule set. `height` judges version 4 and HTLC refund timeouts: the
// candidate's lottery height for a sidecar, the checked state's height for the
// mempool and the wallet. Only `utxos` can be spent: an output created earlier
// in the same batch is a missing input.
CResult<LedgerBatch> check_ledger_batch(const UtxoMap& utxos, std::span<const Transaction> transactions,
                                        std::uint64_t height);

// What a batch that passed check_ledger_batch when this node accepted its
// block creates, spends and pays, without its rules and signatures: for
// rebuilding the states of blocks this node stored itself. A spent output
// that is missing, spent twice or worth less than the outputs is still an
// error (the state it is applied to is not the one it was checked against).
CResult<LedgerBatch> accepted_ledger_batch(const UtxoMap& utxos, std::span<const Transaction> transactions);

// check_ledger_batch against the state's outputs, and no new output may land
// on an existing one that the batch does not spend. The result is the total fee.
CResult<std::uint64_t> check_pending_ledger_batch(const ConsensusState& state,
                                                  std::span<const Transaction> transactions, std::uint64_t height);

}  // namespace ozra::consensus
