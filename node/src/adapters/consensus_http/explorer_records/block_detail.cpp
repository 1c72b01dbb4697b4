/*
 * Turns a Heartbeat block, and the consensus state it builds on when that is at hand, into view
 * structs whose hashes, keys and signatures are hexadecimal text. The three-argument
 * block_detail_view does the assembly: rewards, then tickets, then the Ledger block, whose
 * transactions are each viewed alone before their fees are split again as one batch. The
 * two-argument form first runs the consensus transition to get the payouts and the winner. Outputs
 * are looked up through a UtxoMap pointer, where null means that no state is known: values and
 * fees are then left out and the rest is still filled in.
 */
#include "adapters/consensus_http/explorer_records/block_detail.hpp"

#include "adapters/consensus_http/explorer_records/hex_decode.hpp"
#include "base/checked_math.hpp"
#include "base/hex.hpp"
#include "consensus/checked.hpp"
#include "consensus/tickets.hpp"
#include "consensus/transition.hpp"

namespace ozra::adapters::consensus_http::explorer_records {
namespace {

using consensus::CResult;
using consensus::ConsensusState;

using consensus::UtxoMap;

const UtxoMap* utxos_of(const ConsensusState* state) { return state ? &state->utxos : nullptr; }

// An unknown state and an output that is missing from a known state give the same empty answer, so
// a reader of the view cannot tell them apart.
std::optional<std::uint64_t> unspent_value(const UtxoMap* utxos, const consensus::OutPoint& outpoint) {
    if (!utxos) return std::nullopt;
    const consensus::Output* output = utxos->find(outpoint);
    if (!output) return std::nullopt;
    return output->value;
}

// A transaction's fee against the unspent outputs: known only when every
// input is found, the sum does not overflow and it covers the outputs.
std::optional<std::uint64_t> transaction_fee(const consensus::Transaction& tx, std::uint64_t total_output,
                                             const UtxoMap* utxos) {
    // Tested before the loop because a transaction without inputs would otherwise reach the end
    // with a sum of 0 and could report a fee with no state to judge it by.
    if (!utxos) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& input : tx.inputs) {
        auto value = unspent_value(utxos, input.previous_output);
        if (!value || !add_into(sum, *value)) return std::nullopt;
    }
    // The subtraction below is unsigned: inputs of 10 against outputs of 12 would wrap to a huge
    // fee.
    if (sum < total_output) return std::nullopt;
    return sum - total_output;
}

// For a plain key spend both texts stay empty; a refund sets only the branch, a claim sets both.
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
    // The witness decides before the condition does. A claim on a plain key condition therefore
    // still shows its branch and preimage, but keeps the zero key, since the recipient is read
    // only from an HTLC condition.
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
    std::uint64_t running = 0;
    for (auto& view : transactions) {
        if (!view.fee) continue;
        const std::uint64_t before = running;
        const std::uint64_t after = saturating_add(before, *view.fee);
        // Halving the running total carries the odd unit from one fee to the next. Fees of 3 and 5
        // give the miner 3/2 - 0 = 1 and 8/2 - 3/2 = 3, together 4, half of 8; halving each alone
        // would give 1 + 2 = 3. The winner's side takes the remainder, 2 and 2, so each pair still
        // adds up to its fee.
        const std::uint64_t miner_share = after / 2 - before / 2;
        view.fee_split = FeeSplitView{
            FeeShareView{miner_share, miner_owner},
            FeeShareView{*view.fee - miner_share, winner_owner},
        };
        running = after;
    }
}

// The owner set here is the address of the given key. A caller whose input is locked by a
// condition has to replace it, as transaction_view does.
BlockInputView input_view_against(const consensus::OutPoint& previous_output, const Hash32& public_key,
                                  const Bytes& signature, const UtxoMap* utxos) {
    BlockInputView view;
    view.transaction_id = hex(previous_output.transaction_id);
    view.output_index = previous_output.output_index;
    view.public_key = hex(public_key);
    view.signature = hex(signature);
    view.value = unspent_value(utxos, previous_output);
    view.owner = key_address_hex(public_key);
    return view;
}

TicketViewParts ticket_parts_against(const consensus::TicketTransaction& ticket, const UtxoMap* utxos) {
    TicketViewParts parts;
    parts.id = hex(ticket.id());
    // The fee and the input values below must come from the same map, or the ticket would show a
    // fee that its own inputs do not explain.
    if (utxos) parts.fee = consensus::ticket_fee(*utxos, ticket);
    parts.mining_public_key = hex(ticket.mining_public_key);
    parts.lottery_seed = hex(ticket.lottery_seed);
    parts.inputs.reserve(ticket.inputs.size());
    for (const auto& input : ticket.inputs) {
        parts.inputs.push_back(input_view_against(input.previous_output, input.public_key, input.signature, utxos));
    }
    if (ticket.change) parts.change = BlockOutputView{hex(ticket.change->owner), ticket.change->value};
    return parts;
}

}  // namespace

LedgerBlockView ledger_block_view(const consensus::Sidecar& sidecar, const ConsensusState* parent_state,
                                  const Hash32& miner_public_key, const std::optional<Hash32>& winner_public_key) {
    const std::string miner_owner = key_address_hex(miner_public_key);
    std::optional<std::string> winner_owner;
    // Without a winner the second share of each fee is still shown, only with no owner.
    if (winner_public_key) winner_owner = key_address_hex(*winner_public_key);
    const auto& header = sidecar.header;
    LedgerBlockView view;
    view.candidate_hash = hex(header.hash());
    if (!header.signature.empty()) view.candidate_signature = hex(header.signature);
    // Both tests are needed: an empty batch that carries a signature is still a signed candidate.
    view.deadline_fallback = sidecar.transactions.empty() && header.signature.empty();
    view.winning_ticket_id = hex(header.ticket_id);
    view.lottery_heartbeat = hex(header.lottery_heartbeat);
    view.lottery_height = header.lottery_height;
    view.slot = header.slot;
    view.transactions.reserve(sidecar.transactions.size());
    for (const auto& tx : sidecar.transactions) view.transactions.push_back(transaction_view(tx, parent_state));
    // Runs once all transactions are in place, since each share depends on the fees before it. It
    // overwrites the ownerless splits that transaction_view made.
    split_batch_fees(view.transactions, miner_owner, winner_owner);
    return view;
}

BlockInputView input_view(const consensus::OutPoint& previous_output, const Hash32& public_key,
                          const Bytes& signature, const ConsensusState* state) {
    return input_view_against(previous_output, public_key, signature, utxos_of(state));
}

LedgerTransactionView transaction_view(const consensus::Transaction& tx, const ConsensusState* state) {
    LedgerTransactionView view;
    // Has to be complete before the fee is worked out from it.
    for (const auto& output : tx.outputs) view.total_output = saturating_add(view.total_output, output.value);
    view.fee = transaction_fee(tx, view.total_output, utxos_of(state));
    view.id = hex(consensus::transaction_id(tx));
    view.version = tx.version;
    view.inputs.reserve(tx.inputs.size());
    for (const auto& input : tx.inputs) {
        SigningKeyChoice choice = signing_key(input);
        BlockInputView entry =
            input_view_against(input.previous_output, choice.public_key, input.witness.signature(), utxos_of(state));
        // Replaces the owner derived from the signing key: the output belongs to the address of
        // its whole condition, which for an HTLC covers more than the one key that signs.
        entry.owner = hex(input.condition.address());
        entry.htlc_branch = std::move(choice.htlc_branch);
        entry.preimage = std::move(choice.preimage);
        view.inputs.push_back(std::move(entry));
    }
    view.outputs.reserve(tx.outputs.size());
    for (const auto& output : tx.outputs) view.outputs.push_back(BlockOutputView{hex(output.owner), output.value});
    if (view.fee) {
        // The split of this transaction on its own, rounded down for the miner: a fee of 7 gives 3
        // and 4. Owners are unknown here.
        const std::uint64_t miner_share = *view.fee / 2;
        view.fee_split = FeeSplitView{FeeShareView{miner_share, std::nullopt},
                                      FeeShareView{*view.fee - miner_share, std::nullopt}};
    }
    return view;
}

TicketViewParts ticket_view_parts(const consensus::TicketTransaction& ticket, const ConsensusState* state) {
    return ticket_parts_against(ticket, utxos_of(state));
}

CResult<BlockDetailView> block_detail_view(const consensus::HeartbeatBlock& block,
                                           const ConsensusState* parent_state) {
    // With no parent there is nothing to apply the block to, so the view is built without payouts
    // or a winner. With one, a block that the transition refuses yields its error and no view.
    if (!parent_state) return block_detail_view(block, nullptr, nullptr);
    const consensus::TransitionResult applied = OZRA_TRY(consensus::transition(*parent_state, block));
    return block_detail_view(block, parent_state, &applied);
}

CResult<BlockDetailView> block_detail_view(const consensus::HeartbeatBlock& block, const ConsensusState* parent_state,
                                           const consensus::TransitionResult* applied) {
    const auto& header = block.header;
    // These zeros are what the view shows when no transition result is given.
    consensus::PayoutBreakdown breakdown{};
    std::uint64_t heartbeat_total = 0;
    std::uint64_t ledger_total = 0;
    if (applied) {
        breakdown = applied->breakdown;
        // An overflowing reward total fails the whole view, whereas the display sums elsewhere
        // here saturate. Fees of 4 and 3 with an expenditure of 10 make a Heartbeat total of 17.
        heartbeat_total = OZRA_TRY(consensus::checked_add(breakdown.miner_transaction_fees,
                                                          breakdown.ticket_inclusion_fees));
        heartbeat_total = OZRA_TRY(consensus::checked_add(heartbeat_total, breakdown.ticket_expenditure));
        ledger_total = OZRA_TRY(consensus::checked_add(breakdown.ledger_subsidy, breakdown.winner_transaction_fees));
    }

    BlockDetailView view;
    view.rewards.heartbeat = HeartbeatRewardView{heartbeat_total, breakdown.miner_transaction_fees,
                                                 breakdown.ticket_inclusion_fees, breakdown.ticket_expenditure};
    // A block without a sidecar gets no Ledger reward entry at all, rather than one of zeros.
    if (block.sidecar) {
        view.rewards.ledger =
            LedgerRewardView{ledger_total, breakdown.ledger_subsidy, breakdown.winner_transaction_fees};
    }

    const std::string miner_owner = key_address_hex(header.miner_public_key);
    // Tickets are valued against the outputs as the Ledger stage left them.
    const UtxoMap* tickets_against = applied ? &applied->ticket_utxos : nullptr;
    view.tickets.reserve(block.tickets.size());
    for (const auto& ticket : block.tickets) {
        TicketViewParts parts = ticket_parts_against(ticket, tickets_against);
        // Filled by position, so the values must keep the order of the view's fields. The strings
        // are moved out of parts, which is not read afterwards. The value after the duration is
        // the duration plus 9: 5 gives 14.
        view.tickets.push_back(TicketPurchaseView{
            std::move(parts.id), ticket.version, ticket.budget, ticket.duration, saturating_add(ticket.duration, 9),
            parts.fee, miner_owner, std::move(parts.mining_public_key), std::move(parts.lottery_seed),
            std::move(parts.inputs), std::move(parts.change)});
    }

    std::optional<Hash32> winner_key;
    // The winner is known only from the transition result, so a parent state passed without one
    // still prices the Ledger inputs but names no winner.
    if (applied && applied->winner) winner_key = applied->winner->mining_public_key;
    if (block.sidecar) {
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

}  // namespace ozra::adapters::consensus_http::explorer_records
