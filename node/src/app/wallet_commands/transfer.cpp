/*
 * Builds plain transfers in two stages, and signs HTLC spends as well. Assembly selects inputs for
 * the amount plus the fee, sets the outputs and records the value of each spent output. Signing
 * then needs just that result and the wallet's keys, so it can run apart from the state.
 * build_transaction joins both stages and checks the outcome as a pending batch of one.
 */
#include <optional>
#include <span>

#include "app/wallet_commands/wallet.hpp"
#include "base/checked_math.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/network.hpp"
#include "consensus/signing.hpp"

namespace ozra::app::wallet_commands {

using consensus::ConsensusState;
using consensus::OutPoint;
using consensus::Transaction;

std::uint16_t transfer_version(const consensus::ChainParams& network, std::uint64_t height) {
    // Heights 0 and 1 count as 0, since the unsigned subtraction would otherwise wrap to a huge
    // height and select version 4. With the switch at 1000, a state at height 1001 gives 999 and
    // version 3, and one at 1002 gives 1000 and version 4.
    const std::uint64_t settled = height >= 2 ? height - 2 : 0;
    return settled >= network.v4_transaction_height ? 4 : 3;
}

Outcome<UnsignedTransfer> Wallet::assemble_transaction(const ConsensusState& state, const std::set<OutPoint>& reserved,
                                                       const Hash32& recipient, std::uint64_t amount,
                                                       std::uint64_t fee) const {
    if (amount == 0) return fail("Ledger amount must be positive");
    const auto need = checked_add(amount, fee);
    if (!need) return fail("amount overflow");
    const InputSelection selection =
        OZRA_TRY(select_inputs(state, reserved, *need, MAX_TRANSFER_INPUTS, "This transfer"));

    UnsignedTransfer out;
    Transaction& tx = out.transaction;
    tx.outputs.push_back(consensus::Output{recipient, amount});
    // An amount of 70 with a fee of 2 and inputs worth 100 leaves 28 as change, in a second output
    // after the recipient's. An exact match adds no output and leaves the cursor where it was.
    if (selection.total > *need) {
        out.change_owner = key_address(fresh_change_key(state));
        tx.outputs.push_back(consensus::Output{*out.change_owner, selection.total - *need});
    }
    tx.version = transfer_version(consensus::chain_params(), state.height);
    tx.inputs.reserve(selection.inputs.size());
    for (const SelectedInput& input : selection.inputs) {
        // The empty key witness fixes which kind of witness the input has; sign_transfer fills in
        // its signature.
        tx.inputs.push_back(consensus::Input{input.outpoint,
                                             consensus::Condition{consensus::KeyRef{0, input.key.public_key()}},
                                             consensus::Witness{consensus::Witness::Key{}}});
    }

    out.spent = OZRA_TRY(spent_values(state, tx.inputs, "missing Ledger input"));
    return out;
}

Outcome<Transaction> Wallet::sign_transfer(const UnsignedTransfer& transfer) const {
    Transaction tx = transfer.transaction;
    const auto digests = tx.signing_digests(transfer.spent);
    if (!digests) return Unexpected{Error(digests.error())};
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        consensus::Input& input = tx.inputs[i];
        // A plain output by the cached key that owns it, an HTLC output by
        // the swap key of its payment hash.
        std::optional<SigningKey> key;
        if (const consensus::HtlcCondition* htlc = input.condition.htlc()) {
            // The swap key is derived on the spot from the payment hash, so unlike a cached key it
            // cannot be missing.
            key = swap_signing_key(htlc->payment_hash);
        } else {
            key = key_for_public_key(input.condition.key()->public_key);
            if (!key) return fail("selected Ledger input key is unavailable");
        }
        const auto digest = digests->digest(i);
        if (!digest) return Unexpected{Error(digest.error())};
        const auto signature = key->sign(*digest);
        // Writes the signature into whichever kind of witness the input holds, and leaves the rest
        // of that witness as assembled.
        std::visit([&](auto& w) { w.signature.assign(signature.begin(), signature.end()); }, input.witness.value);
    }
    return tx;
}

Outcome<Transaction> Wallet::build_transaction(const ConsensusState& state, const std::set<OutPoint>& reserved,
                                               const Hash32& recipient, std::uint64_t amount,
                                               std::uint64_t fee) const {
    const UnsignedTransfer transfer = OZRA_TRY(assemble_transaction(state, reserved, recipient, amount, fee));
    Transaction tx = OZRA_TRY(sign_transfer(transfer));
    const auto checked = consensus::check_pending_ledger_batch(state, std::span<const Transaction>(&tx, 1), state.height);
    if (!checked) return Unexpected{Error(checked.error())};
    return tx;
}

}  // namespace ozra::app::wallet_commands
