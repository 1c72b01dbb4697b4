/*
 * Builds wallet spends of a single HTLC output, by claim or by refund, and signs candidate
 * sidecars with the root key. build_htlc_spend runs the whole path: assemble_htlc_spend checks the
 * request and lays out an unsigned transfer, sign_transfer signs it, and the ledger rules check
 * the result against the same state. Failures come back as errors, with no transaction.
 */
#include <span>

#include "app/wallet_commands/wallet.hpp"
#include "base/sha256.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/signing.hpp"

namespace ozra::app::wallet_commands {

using consensus::ConsensusState;
using consensus::OutPoint;
using consensus::Transaction;

Outcome<UnsignedTransfer> Wallet::assemble_htlc_spend(const ConsensusState& state, const std::set<OutPoint>& reserved,
                                                      const OutPoint& outpoint, const consensus::HtlcCondition& condition,
                                                      const HtlcSpendBranch& branch, std::uint64_t fee) const {
    if (reserved.contains(outpoint)) return fail("the HTLC output is already being spent by a pending transaction");
    const consensus::Output* output = state.utxos.find(outpoint);
    if (output == nullptr) return fail("the HTLC output is not unspent");
    const consensus::Condition spent_condition{condition};
    // The output stores only an owner address, so the caller's condition is accepted only if it
    // hashes out to that same address.
    if (spent_condition.address() != output->owner) return fail("the HTLC condition does not match the output's owner");

    // The swap key is looked up by payment hash and serves both branches; the branch decides
    // whether it must match the recipient or the refund key.
    const SigningKey swap_key = swap_signing_key(condition.payment_hash);
    if (const auto* claim = std::get_if<HtlcClaim>(&branch)) {
        if (swap_key.public_key() != condition.recipient.public_key)
            return fail("this wallet does not hold the HTLC's recipient key");
        if (Sha256::digest(claim->preimage) != condition.payment_hash)
            return fail("the preimage does not match the HTLC's payment hash");
    } else {
        if (swap_key.public_key() != condition.refund.public_key)
            return fail("this wallet does not hold the HTLC's refund key");
        // The timeout height itself is allowed: with a timeout of 500, a state at height 499 is
        // refused and one at 500 passes.
        if (state.height < condition.timeout_height)
            return fail("the HTLC can be refunded from Heartbeat " + std::to_string(condition.timeout_height) + " on");
    }
    // Keeps the unsigned subtraction below from wrapping and leaves an output of at least 1: a
    // value of 1000 allows a fee of 999 but not 1000.
    if (output->value <= fee) return fail("the fee must be below the HTLC's value");

    const Hash32 change = key_address(fresh_change_key(state));
    UnsignedTransfer out;
    Transaction& tx = out.transaction;
    tx.version = 4;
    consensus::Witness witness;
    if (const auto* claim = std::get_if<HtlcClaim>(&branch)) {
        // The witness names the branch and, for a claim, carries the preimage; its other field
        // stays empty because the transfer is not signed yet.
        witness.value = consensus::Witness::HtlcClaim{claim->preimage, {}};
    } else {
        witness.value = consensus::Witness::HtlcRefund{};
    }
    tx.inputs.push_back(consensus::Input{outpoint, spent_condition, std::move(witness)});
    tx.outputs.push_back(consensus::Output{change, output->value - fee});
    // The spent value is listed beside its input, and the change address is returned too, so the
    // transfer can be handled further without looking the output up again.
    out.spent.push_back(output->value);
    out.change_owner = change;
    return out;
}

Outcome<Transaction> Wallet::build_htlc_spend(const ConsensusState& state, const std::set<OutPoint>& reserved,
                                              const OutPoint& outpoint, const consensus::HtlcCondition& condition,
                                              const HtlcSpendBranch& branch, std::uint64_t fee) const {
    const UnsignedTransfer spend = OZRA_TRY(assemble_htlc_spend(state, reserved, outpoint, condition, branch, fee));
    Transaction tx = OZRA_TRY(sign_transfer(spend));
    // The signed transaction is checked as a batch of one, viewed through a span without a copy.
    // It is returned only if that check passes.
    const auto checked = consensus::check_pending_ledger_batch(state, std::span<const Transaction>(&tx, 1), state.height);
    if (!checked) return Unexpected{Error(checked.error())};
    return tx;
}

Outcome<consensus::Sidecar> Wallet::sign_candidate(consensus::Sidecar sidecar) const {
    // An empty sidecar is the deadline fallback, which must stay unsigned.
    if (sidecar.transactions.empty()) return fail("the unsigned deadline fallback must not be wallet-signed");
    // The digest is taken before the signature is stored. The sidecar was passed by value, so the
    // signature goes into this function's own object, which is then returned.
    const auto signature = root_key_.sign(sidecar.header.signing_digest());
    sidecar.header.signature.assign(signature.begin(), signature.end());
    return sidecar;
}

}  // namespace ozra::app::wallet_commands
