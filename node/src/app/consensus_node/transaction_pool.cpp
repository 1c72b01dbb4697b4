/*
 * Admits Ledger transactions to the pending pool and holds the input and fee helpers that this
 * needs. NodeState::admit_transaction hashes the canonical bytes, runs transaction_prechecks,
 * takes an offered verdict or does the full check, and enters the pool only if room_for finds a
 * place. The prechecks refuse duplicates, oversized transactions, reserved inputs and low fees
 * before any signature is looked at.
 */
#include <span>
#include <string>

#include "app/consensus_node/node_state.hpp"
#include "base/checked_math.hpp"
#include "consensus/hashing.hpp"
#include "consensus/ledger_batch.hpp"

namespace ozra::app::consensus_node {

using consensus::OutPoint;
using consensus::Transaction;

// The local set catches an input repeated within one object, the reserved set one that a pending
// object already spends. An empty list passes.
Status ensure_inputs_available(const std::set<OutPoint>& reserved, const std::vector<OutPoint>& outpoints) {
    std::set<OutPoint> seen;
    for (const OutPoint& outpoint : outpoints) {
        if (!seen.insert(outpoint).second) return fail("object spends the same input more than once");
        if (reserved.contains(outpoint)) return fail("input is already reserved by the mempool");
    }
    return {};
}

// Inputs minus outputs, with no signature checked: inputs of 70 and 30 with outputs of 95 give 5.
// Nothing is returned when an input is not in the state's utxos, a sum overflows or the outputs
// exceed the inputs.
std::optional<std::uint64_t> unverified_fee(const consensus::ConsensusState& state, const Transaction& transaction) {
    std::uint64_t in = 0;
    for (const consensus::Input& input : transaction.inputs) {
        const consensus::Output* spent = state.utxos.find(input.previous_output);
        if (spent == nullptr || !add_into(in, spent->value)) return std::nullopt;
    }
    std::uint64_t out = 0;
    for (const consensus::Output& output : transaction.outputs) {
        if (!add_into(out, output.value)) return std::nullopt;
    }
    return checked_sub(in, out);
}

namespace {

std::string below_relay_minimum(std::uint64_t minimum) {
    return "Ledger transaction fee is below the relay minimum of " + std::to_string(minimum) + " units";
}

}  // namespace

Status NodeState::transaction_prechecks(const Transaction& transaction, const Hash32& id, std::uint64_t size) const {
    if (transactions_.contains(id)) return fail("Ledger transaction is already pending");
    if (size > MAX_TRANSACTION_BYTES) return fail("Ledger transaction is larger than a Ledger block");
    OZRA_TRY(ensure_inputs_available(reserved_inputs_, spent_outpoints(transaction)));
    // One unit per 1000 bytes, rounded up: 1000 bytes need 1, 1001 bytes need 2.
    const std::uint64_t minimum = size / 1000 + (size % 1000 != 0 ? 1 : 0);
    // Before any signature work. A full check that passes finds every input
    // and the same fee, so no second comparison follows it.
    if (const auto cheap = unverified_fee(tip_state(), transaction); cheap && *cheap < minimum) {
        return fail(below_relay_minimum(minimum));
    }
    return {};
}

Outcome<std::uint64_t> NodeState::admit_transaction(Transaction transaction) {
    // The id and the size both come from this one serialization, made before the transaction is
    // moved.
    const Bytes canonical = transaction.canonical(true);
    const Hash32 id = consensus::tagged_hash(consensus::tags::TX, canonical);
    const std::uint64_t size = canonical.size();
    OZRA_TRY(transaction_prechecks(transaction, id, size));

    const consensus::ConsensusState& tip = tip_state();
    auto offered = take_verdict(id, VerdictKind::transaction);
    auto checked = offered ? std::move(*offered)
                           : consensus::check_pending_ledger_batch(tip, std::span<const Transaction>(&transaction, 1),
                                                                   tip.height);
    if (!checked) return Unexpected{Error(checked.error()).context("validating pending Ledger transaction")};
    const EntryFee entry{*checked, size};
    const auto evicted = transactions_.room_for(entry);
    if (!evicted) return fail("Ledger transaction mempool is full of transactions paying at least as much per byte");
    enter_pool(transactions_, id, std::move(transaction), entry, *evicted);
    return entry.fee;
}

}  // namespace ozra::app::consensus_node
