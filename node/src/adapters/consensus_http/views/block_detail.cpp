/*
 * Builds the explorer's views of a Heartbeat block, its tickets and its carried Ledger block from
 * consensus values. block_detail_view runs the block's transition on the parent state for the
 * reward amounts, looks tickets up in the state that the Ledger stage yields, and leaves the
 * sidecar to ledger_block_view. That function builds each transaction with transaction_view and
 * then replaces the separate fee splits by one worked out over the whole batch. Without a state
 * the views are still built, with amounts of 0 and with fees and input values left empty.
 */
#include "adapters/consensus_http/views/block_detail.hpp"

#include "adapters/consensus_http/views/hex_decode.hpp"
#include "base/checked_math.hpp"
#include "base/hex.hpp"
#include "consensus/checked.hpp"
#include "consensus/lottery_selection.hpp"
#include "consensus/tickets.hpp"
#include "consensus/transition.hpp"

namespace ozra::adapters::consensus_http::views {
namespace {

using consensus::CResult;
using consensus::ConsensusState;

// Empty both without a state and when the state does not hold the output as unspent; callers treat
// the two alike.
std::optional<std::uint64_t> unspent_value(const ConsensusState* state, const consensus::OutPoint& outpoint) {
    if (!state) return std::nullopt;
    const consensus::Output* output = state->utxos.find(outpoint);
    if (!output) return std::nullopt;
    return output->value;
}

// A transaction's fee against the state's unspent outputs: known only when every
// input is found, the sum does not overflow and it covers the outputs.
std::optional<std::uint64_t> transaction_fee(const consensus::Transaction& tx, std::uint64_t total_output,
                                             const ConsensusState* state) {
    if (!state) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& input : tx.inputs) {
        auto value = unspent_value(state, input.previous_output);
        // One unknown input makes the whole fee unknown, since a partial sum would show too low a
        // fee.
        if (!value || __builtin_add_overflow(sum, *value, &sum)) return std::nullopt;
    }
    // The subtraction is unsigned: inputs of 90 against outputs of 100 would wrap to a huge fee.
    // Inputs of 70 and 50 against 100 give 20.
    if (sum < total_output) return std::nullopt;
    return sum - total_output;
}

// What an input shows about its signer. The key starts as zero and stays so when condition and
// witness do not match.
struct SigningKeyChoice {
    Hash32 public_key{};
    std::optional<std::string> htlc_branch;
    std::optional<std::string> preimage;
};

// The key that signs a spend, by condition and witness. Mismatched pairings
// never pass validation; they show a zero key so unchecked data still renders.
SigningKeyChoice signing_key(const consensus::Input& input) {
    SigningKeyChoice choice;
    const auto* key = input.condition.key();
    const auto* htlc = input.condition.htlc();
    const auto* claim = std::get_if<consensus::Witness::HtlcClaim>(&input.witness.value);
    const bool refund = std::holds_alternative<consensus::Witness::HtlcRefund>(input.witness.value);
    // The witness picks the branch and the condition supplies the key. A claim without an HTLC
    // condition therefore still shows its branch and preimage, only with the zero key.
    if (claim) {
        choice.htlc_branch = "claim";
        choice.preimage = hex(claim->preimage);
        if (htlc) choice.public_key = htlc->recipient.public_key;
    } else if (refund) {
        choice.htlc_branch = "refund";
        if (htlc) choice.public_key = htlc->refund.public_key;
    } else if (key) {
        choice.public_key = key->public_key;
    }
    return choice;
}

// Splits the batch's known fees so that the miner's shares add up to exactly
// half of their sum rounded down, the block's Heartbeat fee share.
void split_batch_fees(std::vector<LedgerTransactionView>& transactions, const std::string& miner_owner,
                      const std::optional<std::string>& winner_owner) {
    // The sum of the known fees so far. Each miner share is the growth of half this sum, so the
    // rounding carries over from one transaction to the next.
    std::uint64_t running = 0;
    for (auto& view : transactions) {
        // An unknown fee gets no split and leaves the running sum as it was.
        if (!view.fee) continue;
        const std::uint64_t before = running;
        const std::uint64_t after = saturating_add(before, *view.fee);
        // With fees 3 and 3 the shares are 3/2 - 0 = 1 and 6/2 - 3/2 = 2, together 3, half of 6;
        // halving each fee alone would give only 2. The share never exceeds the fee, so the
        // winner's remainder below cannot wrap.
        const std::uint64_t miner_share = after / 2 - before / 2;
        view.fee_split = FeeSplitView{
            FeeShareView{miner_share, miner_owner},
            FeeShareView{*view.fee - miner_share, winner_owner},
        };
        running = after;
    }
}

}  // namespace

// Without a winner key the view is still complete, but the winner's fee shares name no owner.
LedgerBlockView ledger_block_view(const consensus::Sidecar& sidecar, const ConsensusState* parent_state,
                                  const Hash32& miner_public_key, const std::optional<Hash32>& winner_public_key) {
    const std::string miner_owner = key_address_hex(miner_public_key);
    std::optional<std::string> winner_owner;
    if (winner_public_key) winner_owner = key_address_hex(*winner_public_key);
    const auto& header = sidecar.header;
    LedgerBlockView view;
    view.candidate_hash = hex(header.hash());
    if (!header.signature.empty()) view.candidate_signature = hex(header.signature);
    // Both conditions must hold: an empty but signed candidate is not a fallback, nor is an
    // unsigned one with transactions.
    view.deadline_fallback = sidecar.transactions.empty() && header.signature.empty();
    view.winning_ticket_id = hex(header.ticket_id);
    view.lottery_heartbeat = hex(header.lottery_heartbeat);
    view.lottery_height = header.lottery_height;
    view.slot = header.slot;
    view.transactions.reserve(sidecar.transactions.size());
    for (const auto& tx : sidecar.transactions) view.transactions.push_back(transaction_view(tx, parent_state));
    // Has to run after every transaction is in the list, because a share depends on the fees
    // before it. It overwrites the ownerless splits that transaction_view has set.
    split_batch_fees(view.transactions, miner_owner, winner_owner);
    return view;
}

BlockInputView input_view(const consensus::OutPoint& previous_output, const Hash32& public_key,
                          const Bytes& signature, const ConsensusState* state) {
    BlockInputView view;
    view.transaction_id = hex(previous_output.transaction_id);
    view.output_index = previous_output.output_index;
    view.public_key = hex(public_key);
    view.signature = hex(signature);
    view.value = unspent_value(state, previous_output);
    // Right for ticket inputs, which are spent by this very key; transaction_view replaces it with
    // the address of the spending condition.
    view.owner = key_address_hex(public_key);
    return view;
}

LedgerTransactionView transaction_view(const consensus::Transaction& tx, const ConsensusState* state) {
    LedgerTransactionView view;
    // Must be complete before the fee is worked out from it. A sum too large for 64 bits stays at
    // the maximum instead of wrapping to a small one.
    for (const auto& output : tx.outputs) view.total_output = saturating_add(view.total_output, output.value);
    view.fee = transaction_fee(tx, view.total_output, state);
    view.id = hex(consensus::transaction_id(tx));
    view.version = tx.version;
    view.inputs.reserve(tx.inputs.size());
    for (const auto& input : tx.inputs) {
        SigningKeyChoice choice = signing_key(input);
        BlockInputView entry = input_view(input.previous_output, choice.public_key, input.witness.signature(), state);
        // An HTLC is signed by its recipient or refund key, so the owner comes from the condition
        // and not from the signer.
        entry.owner = hex(input.condition.address());
        entry.htlc_branch = std::move(choice.htlc_branch);
        entry.preimage = std::move(choice.preimage);
        view.inputs.push_back(std::move(entry));
    }
    view.outputs.reserve(tx.outputs.size());
    for (const auto& output : tx.outputs) view.outputs.push_back(BlockOutputView{hex(output.owner), output.value});
    if (view.fee) {
        // The odd unit goes to the winner: a fee of 5 splits into 2 and 3. This is the split of
        // the transaction on its own, which a batch may shift by one unit.
        const std::uint64_t miner_share = *view.fee / 2;
        view.fee_split = FeeSplitView{FeeShareView{miner_share, std::nullopt},
                                      FeeShareView{*view.fee - miner_share, std::nullopt}};
    }
    return view;
}

TicketViewParts ticket_view_parts(const consensus::TicketTransaction& ticket, const ConsensusState* state) {
    TicketViewParts parts;
    parts.id = hex(ticket.id());
    // Without a state the fee stays empty, which is not the same as a fee of 0.
    if (state) parts.fee = consensus::ticket_fee(state->utxos, ticket);
    parts.mining_public_key = hex(ticket.mining_public_key);
    parts.lottery_seed = hex(ticket.lottery_seed);
    parts.inputs.reserve(ticket.inputs.size());
    for (const auto& input : ticket.inputs) {
        parts.inputs.push_back(input_view(input.previous_output, input.public_key, input.signature, state));
    }
    if (ticket.change) parts.change = BlockOutputView{hex(ticket.change->owner), ticket.change->value};
    return parts;
}

CResult<BlockDetailView> block_detail_view(const consensus::HeartbeatBlock& block,
                                           const ConsensusState* parent_state) {
    const auto& header = block.header;
    // Zeroed so that every reward amount reads 0 when there is no parent state to run the block
    // on.
    consensus::PayoutBreakdown breakdown{};
    std::uint64_t heartbeat_total = 0;
    std::uint64_t ledger_total = 0;
    std::optional<ConsensusState> ticket_state;
    if (parent_state) {
        breakdown = OZRA_TRY(consensus::transition(*parent_state, block)).breakdown;
        // The Heartbeat total is transaction fees plus inclusion fees plus expenditure, so 4, 3
        // and 10 give 17. These additions are checked, so an overflow ends in an error and not in
        // a capped amount.
        heartbeat_total = OZRA_TRY(consensus::checked_add(breakdown.miner_transaction_fees,
                                                          breakdown.ticket_inclusion_fees));
        heartbeat_total = OZRA_TRY(consensus::checked_add(heartbeat_total, breakdown.ticket_expenditure));
        ledger_total = OZRA_TRY(consensus::checked_add(breakdown.ledger_subsidy, breakdown.winner_transaction_fees));
        // Ticket fees and input values are looked up in this state, not in the parent state, so it
        // must be ready before the ticket loop.
        ticket_state = OZRA_TRY(consensus::apply_ledger_stage(*parent_state, block)).state;
    }

    BlockDetailView view;
    view.rewards.heartbeat = HeartbeatRewardView{heartbeat_total, breakdown.miner_transaction_fees,
                                                 breakdown.ticket_inclusion_fees, breakdown.ticket_expenditure};
    if (block.sidecar) {
        view.rewards.ledger =
            LedgerRewardView{ledger_total, breakdown.ledger_subsidy, breakdown.winner_transaction_fees};
    }

    const std::string miner_owner = key_address_hex(header.miner_public_key);
    // Points into ticket_state, which must stay alive and unchanged through the loop; null when
    // there is no parent state.
    const ConsensusState* tickets_against = ticket_state ? &*ticket_state : nullptr;
    view.tickets.reserve(block.tickets.size());
    for (const auto& ticket : block.tickets) {
        TicketViewParts parts = ticket_view_parts(ticket, tickets_against);
        // The values are matched to the members by position, so their order must follow the
        // struct. A duration of 100 gives 109 lifecycle heartbeats, and one near the maximum is
        // capped. The parts are moved from and must not be read afterwards.
        view.tickets.push_back(TicketPurchaseView{
            std::move(parts.id), ticket.version, ticket.budget, ticket.duration, saturating_add(ticket.duration, 9),
            parts.fee, miner_owner, std::move(parts.mining_public_key), std::move(parts.lottery_seed),
            std::move(parts.inputs), std::move(parts.change)});
    }

    // Stays empty without a parent state or when the selection yields no winner.
    std::optional<Hash32> winner_key;
    if (parent_state) {
        auto winner = OZRA_TRY(consensus::validate_sidecar_selection(*parent_state, block));
        if (winner) winner_key = winner->mining_public_key;
    }
    if (block.sidecar) {
        // Input values here come from the parent state, as these transactions belong to the Ledger
        // stage that ticket_state already includes.
        view.ledger = ledger_block_view(*block.sidecar, parent_state, header.miner_public_key, winner_key);
    }

    view.block_hash = hex(header.hash());
    view.height = header.height;
    view.reward_split.reserve(header.reward_split.size());
    for (const auto& share : header.reward_split) {
        view.reward_split.push_back(RewardShareView{hex(share.address), share.basis_points});
    }
    return view;
}

}  // namespace ozra::adapters::consensus_http::views
