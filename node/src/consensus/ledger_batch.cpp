/*
 * Checks a batch of Ledger transactions against a read-only set of unspent outputs and collects
 * what it would create, spend and pay. One LedgerBatch is passed through all transactions, so
 * double spends are caught across the whole batch and fees add up in one place. The full check
 * first fixes the order of the transaction ids, then resolves inputs, verifies witnesses and
 * signatures, and finally books outputs and the fee. The path for already accepted batches shares
 * only the lookup, double-spend and value steps. On an error the partly filled batch is dropped
 * with the local that holds it.
 */
#include "consensus/ledger_batch.hpp"

#include "base/sha256.hpp"
#include "consensus/checked.hpp"
#include "consensus/network.hpp"
#include "consensus/signing.hpp"

namespace ozra::consensus {
namespace {

// The comparison is strict, so two equal ids fail too and the same transaction cannot appear
// twice. Empty and single-element batches pass, since the loop starts at 1.
bool ids_ascending(std::span<const Hash32> ids) {
    for (std::size_t i = 1; i < ids.size(); ++i)
        if (!(ids[i - 1] < ids[i])) return false;
    return true;
}

bool has_valid_shape(const Transaction& tx, std::uint64_t height) {
    switch (tx.version) {
        // Version 3 knows plain key inputs only; conditions such as HTLCs need version 4, which is
        // accepted from v4_transaction_height on, that height included.
        case 3:
            for (const Input& input : tx.inputs)
                if (!input.is_plain_key()) return false;
            break;
        case 4:
            if (height < chain_params().v4_transaction_height) return false;
            break;
        default:
            return false;
    }
    return !tx.inputs.empty() && !tx.outputs.empty();
}

// The key that must have signed the input, after checking that the witness
// fits the condition and may be used at this height.
CResult<const KeyRef*> signing_key(const Input& input, std::uint64_t height) {
    // The returned pointer refers into `input`, so it must not outlive the transaction. A key
    // condition takes only a key witness; an HTLC takes a claim or a refund, and each names a
    // different signer.
    if (const KeyRef* key = input.condition.key()) {
        if (!std::holds_alternative<Witness::Key>(input.witness.value))
            return invalid("input witness does not match its condition");
        return key;
    }
    const HtlcCondition& htlc = *input.condition.htlc();
    if (const auto* claim = std::get_if<Witness::HtlcClaim>(&input.witness.value)) {
        // Knowing the preimage is not enough: the recipient's signature is still checked by the
        // caller. The height plays no part in a claim.
        if (Sha256::digest(claim->preimage) != htlc.payment_hash)
            return invalid("HTLC preimage does not match its hash");
        return &htlc.recipient;
    }
    if (std::holds_alternative<Witness::HtlcRefund>(input.witness.value)) {
        // With a timeout_height of 500, a refund at height 499 is refused and one at 500 is
        // accepted.
        if (height < htlc.timeout_height) return invalid("HTLC refund before its timeout");
        return &htlc.refund;
    }
    return invalid("input witness does not match its condition");
}

// The transaction's outputs under its id and its fee, from what its inputs spend.
CStatus add_outputs_and_fee(const Transaction& tx, const Hash32& id, std::uint64_t input_total, LedgerBatch& batch) {
    // The outputs are summed and compared first, so the subtraction for the fee cannot wrap.
    // Inputs of 100 with outputs of 60 and 30 add a fee of 10; outputs of 60 and 50 are refused.
    // Equal totals are allowed and pay nothing.
    std::uint64_t output_total = 0;
    for (const Output& output : tx.outputs) {
        if (output.value == 0) return invalid("zero-valued transaction output");
        output_total = OZRA_TRY(checked_add(output_total, output.value));
    }
    if (output_total > input_total) return invalid("transaction creates value");
    batch.fees = OZRA_TRY(checked_add(batch.fees, input_total - output_total));

    for (std::size_t position = 0; position < tx.outputs.size(); ++position) {
        // An OutPoint stores a 32-bit index, so a position that does not fit becomes an error
        // instead of being cut to a wrong index.
        const std::uint32_t index = OZRA_TRY(checked_u32(position));
        batch.outputs.emplace_back(OutPoint{id, index}, tx.outputs[position]);
    }
    return {};
}

// One transaction of the batch; its id was computed for the order check.
CStatus check_transaction(const UtxoMap& utxos, const Transaction& tx, const Hash32& id, std::uint64_t height,
                          LedgerBatch& batch) {
    if (!has_valid_shape(tx, height)) return invalid("invalid transaction shape");

    // All spent values first, so that one signing prefix serves every input.
    std::vector<const Output*> spent_outputs;
    // Kept in input order, because the signing digests are built from these values and digest(i)
    // is later asked for by input position.
    std::vector<std::uint64_t> spent_values;
    spent_outputs.reserve(tx.inputs.size());
    spent_values.reserve(tx.inputs.size());
    for (const Input& input : tx.inputs) {
        const Output* output = utxos.find(input.previous_output);
        if (!output) return invalid("missing Ledger input");
        spent_outputs.push_back(output);
        spent_values.push_back(output->value);
    }
    const SigningDigests digests = OZRA_TRY(tx.signing_digests(spent_values));

    std::uint64_t input_total = 0;
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        const Input& input = tx.inputs[i];
        // batch.spent is shared by the whole batch, so this catches an outpoint used twice within
        // one transaction as well as by two of them.
        if (!batch.spent.insert(input.previous_output).second) return invalid("duplicate input in Ledger batch");
        // The set is read-only here, so the output found above is still the one spent.
        const Output& spent = *spent_outputs[i];
        // The output stores only an owner address, while the input brings the full condition. This
        // comparison ties them together; without it, any condition the spender can satisfy would
        // unlock the output.
        if (input.condition.address() != spent.owner) return invalid("Ledger input owner mismatch");
        const Hash32 digest = OZRA_TRY(digests.digest(i));
        const KeyRef* key = OZRA_TRY(signing_key(input, height));
        // The scheme must be checked before the signature, since verify_signature is given only
        // the public key and not the scheme.
        if (key->scheme != 0) return invalid("unknown signature scheme");
        OZRA_TRY(verify_signature(key->public_key, digest, input.witness.signature()));
        input_total = OZRA_TRY(checked_add(input_total, spent.value));
    }

    return add_outputs_and_fee(tx, id, input_total, batch);
}

// Space for every output the batch creates, reserved at once.
LedgerBatch batch_for(std::span<const Transaction> transactions) {
    LedgerBatch batch;
    std::size_t outputs = 0;
    for (const Transaction& tx : transactions) outputs += tx.outputs.size();
    batch.outputs.reserve(outputs);
    return batch;
}

}  // namespace

CResult<LedgerBatch> accepted_ledger_batch(const UtxoMap& utxos, std::span<const Transaction> transactions) {
    LedgerBatch batch = batch_for(transactions);
    for (const Transaction& tx : transactions) {
        std::uint64_t input_total = 0;
        for (const Input& input : tx.inputs) {
            const Output* spent = utxos.find(input.previous_output);
            if (!spent) return invalid("missing Ledger input");
            if (!batch.spent.insert(input.previous_output).second) return invalid("duplicate input in Ledger batch");
            input_total = OZRA_TRY(checked_add(input_total, spent->value));
        }
        // The id is computed here because no order check has produced it beforehand; the order
        // itself is not examined on this path.
        OZRA_TRY(add_outputs_and_fee(tx, transaction_id(tx), input_total, batch));
    }
    return batch;
}

CResult<LedgerBatch> check_ledger_batch(const UtxoMap& utxos, std::span<const Transaction> transactions,
                                        std::uint64_t height) {
    // Each id is computed once and serves both the order check and the outpoints of the new
    // outputs.
    std::vector<Hash32> ids;
    ids.reserve(transactions.size());
    for (const Transaction& tx : transactions) ids.push_back(transaction_id(tx));
    if (!ids_ascending(ids)) return invalid("Ledger transactions are not in canonical order");

    LedgerBatch batch = batch_for(transactions);
    for (std::size_t i = 0; i < transactions.size(); ++i)
        OZRA_TRY(check_transaction(utxos, transactions[i], ids[i], height, batch));
    return batch;
}

CResult<std::uint64_t> check_pending_ledger_batch(const ConsensusState& state,
                                                  std::span<const Transaction> transactions, std::uint64_t height) {
    const LedgerBatch batch = OZRA_TRY(check_ledger_batch(state.utxos, transactions, height));
    std::set<OutPoint> seen;
    for (const auto& [outpoint, output] : batch.outputs) {
        // An existing outpoint is no conflict if the batch itself spends it, because that entry
        // goes away when the batch is applied.
        const bool collides = state.utxos.contains(outpoint) && !batch.spent.contains(outpoint);
        if (!seen.insert(outpoint).second || collides) return invalid("duplicate transaction output ID");
    }
    return batch.fees;
}

}  // namespace ozra::consensus
