/*
 * Rebuilds, from a block's stored detail, what each of its two rewards is made of and which
 * outputs pay it. The input side lists fees per transaction or ticket when they match the recorded
 * total, and falls back to one amount when they do not. The output side recomputes the payout and
 * settlement ids with the consensus functions, which need the parent hash. Damaged hex or a failed
 * payout split ends the whole breakdown with an error, so a partly filled result is not returned.
 */
#include "app/explorer/reward_breakdown.hpp"

#include "adapters/consensus_http/explorer_records/hex_decode.hpp"
#include "base/checked_math.hpp"
#include "base/hex.hpp"
#include "consensus/encoding.hpp"
#include "consensus/hashing.hpp"
#include "consensus/payout.hpp"
#include "consensus/transition_payouts.hpp"

namespace ozra::app::explorer {

namespace views = adapters::consensus_http::explorer_records;

namespace {

// The shared rule for fee shares and inclusion fees: itemised when the
// non-zero parts add up to the total, else one whole-block amount.
std::vector<RewardInputView> itemise(std::string_view source,
                                     std::vector<std::pair<std::string, std::uint64_t>> parts, std::uint64_t total) {
    std::uint64_t sum = 0;
    bool overflow = false;
    // Once one addition overflows, the short circuit skips the rest, and the sum no longer means
    // anything.
    for (const auto& part : parts) overflow = overflow || !add_into(sum, part.second);
    // Clearing the parts forces the single-amount branch, so a sum cut short by overflow can never
    // match the total by chance.
    if (overflow) parts.clear();
    std::vector<RewardInputView> out;
    // Parts of 30 and 12 with a total of 42 give two inputs. The same parts with a total of 50
    // give one input of 50 without an id, and no parts with a total of 0 give nothing.
    if (!parts.empty() && sum == total) {
        out.reserve(parts.size());
        for (auto& [id, value] : parts) out.push_back(RewardInputView{source, std::move(id), value});
    } else if (total != 0) {
        out.push_back(RewardInputView{source, std::nullopt, total});
    }
    return out;
}

}  // namespace

std::vector<RewardInputView> itemised_inputs(const std::vector<views::LedgerTransactionView>& transactions,
                                             const FeeShareSelector& select, std::uint64_t total) {
    std::vector<std::pair<std::string, std::uint64_t>> parts;
    for (const views::LedgerTransactionView& tx : transactions) {
        // A transaction without a fee split is skipped rather than reported. If it did carry part
        // of the total, the sum falls short and itemise shows the single amount instead.
        if (!tx.fee_split) continue;
        const std::uint64_t share = select(*tx.fee_split).value;
        if (share != 0) parts.emplace_back(tx.id, share);
    }
    return itemise(sources::LEDGER_FEE_SHARE, std::move(parts), total);
}

Outcome<BlockRewardBreakdownView> reward_breakdown(const views::BlockDetailView& detail,
                                                   const std::optional<Hash32>& parent_hash,
                                                   const Hash32& miner_public_key,
                                                   const std::optional<std::string>& ledger_owner) {
    // Static, so that the reference chosen below can bind to an empty list without copying the
    // block's transactions.
    static const std::vector<views::LedgerTransactionView> no_transactions;
    const views::HeartbeatRewardView& heartbeat = detail.rewards.heartbeat;
    // A missing Ledger reward reads as a default value here, so whether the block has one must be
    // tested on detail.rewards.ledger and not on these amounts.
    const views::LedgerRewardView ledger = detail.rewards.ledger.value_or(views::LedgerRewardView{});
    const auto& transactions = detail.ledger ? detail.ledger->transactions : no_transactions;

    BlockRewardBreakdownView out;
    out.block_hash = detail.block_hash;
    out.height = detail.height;
    out.heartbeat.total = heartbeat.total;
    out.heartbeat.owner = hex(consensus::key_address(miner_public_key));
    out.heartbeat.inputs = itemised_inputs(
        transactions, [](const views::FeeSplitView& split) -> const views::FeeShareView& { return split.heartbeat_miner; },
        heartbeat.ledger_transaction_fees);
    std::vector<std::pair<std::string, std::uint64_t>> ticket_fees;
    for (const views::TicketPurchaseView& ticket : detail.tickets)
        if (ticket.fee && *ticket.fee != 0) ticket_fees.emplace_back(ticket.id, *ticket.fee);
    // Inclusion fees are matched against their own total, apart from the fee shares. One group can
    // therefore be itemised while the other is a single amount.
    for (RewardInputView& input : itemise(sources::INCLUSION_FEE, std::move(ticket_fees), heartbeat.ticket_inclusion_fees))
        out.heartbeat.inputs.push_back(std::move(input));
    if (heartbeat.expenditure != 0)
        out.heartbeat.inputs.push_back(RewardInputView{sources::EXPENDITURE, std::nullopt, heartbeat.expenditure});

    std::optional<Hash32> candidate_hash;
    // Decoded before the parent hash is looked at, so a damaged candidate hash fails the breakdown
    // even when no outputs would be made.
    if (detail.ledger)
        candidate_hash = OZRA_TRY(views::decode_hex_32(detail.ledger->candidate_hash, "candidate hash"));
    std::vector<consensus::RewardShare> split;
    split.reserve(detail.reward_split.size());
    for (const views::RewardShareView& share : detail.reward_split)
        split.push_back({OZRA_TRY(views::decode_hex_32(share.address, "reward share address")), share.basis_points});

    if (parent_hash) {
        // Both ids below are derived from this same set of amounts together with the parent hash
        // and the height.
        const consensus::PayoutBreakdown breakdown{ledger.subsidy, ledger.ledger_transaction_fees,
                                                   heartbeat.ledger_transaction_fees, heartbeat.ticket_inclusion_fees,
                                                   heartbeat.expenditure};
        if (heartbeat.total != 0) {
            const std::string payout_id = hex(consensus::heartbeat_payout_id(*parent_hash, detail.height, miner_public_key,
                                                                             split, candidate_hash, breakdown));
            auto outputs = consensus::heartbeat_payout_outputs(miner_public_key, split, heartbeat.total);
            if (!outputs) return Unexpected{Error(outputs.error())};
            for (const auto& [index, output] : *outputs)
                out.heartbeat.outputs.push_back(
                    RewardOutputView{sources::HEARTBEAT_PAYOUT, payout_id, index, hex(output.owner), output.value});
        }
        // The candidate hash is set whenever this branch runs, because the same condition filled
        // it above.
        if (detail.ledger) {
            const Hash32 winning_ticket = OZRA_TRY(views::decode_hex_32(detail.ledger->winning_ticket_id, "winning ticket"));
            const std::string settlement_id = hex(consensus::ledger_settlement_id(
                *parent_hash, detail.height, *candidate_hash, winning_ticket, miner_public_key, breakdown));
            // Outputs keep their settlement indexes even when the subsidy output is left out.
            std::vector<RewardOutputView> ledger_outputs;
            // With no subsidy and fees of 25, the list holds a single output, and its index is 1,
            // not 0.
            if (ledger.subsidy != 0)
                ledger_outputs.push_back(RewardOutputView{sources::SUBSIDY, settlement_id, 0, ledger_owner, ledger.subsidy});
            if (ledger.ledger_transaction_fees != 0)
                ledger_outputs.push_back(RewardOutputView{sources::LEDGER_FEE_SHARE, settlement_id, 1, ledger_owner,
                                                          ledger.ledger_transaction_fees});
            // The Ledger part and the Ledger reward are separate optionals in the detail. Outputs
            // are kept only when the reward is there too.
            if (detail.rewards.ledger) out.ledger.emplace().outputs = std::move(ledger_outputs);
        }
    }

    if (detail.rewards.ledger) {
        // Reuses the entry that already holds the outputs. Creating a new one would drop them, so
        // that happens only when the branch above made none.
        RewardBreakdownView& reward = out.ledger ? *out.ledger : out.ledger.emplace();
        reward.total = ledger.total;
        reward.owner = ledger_owner;
        if (ledger.subsidy != 0) reward.inputs.push_back(RewardInputView{sources::SUBSIDY, std::nullopt, ledger.subsidy});
        // The shares are compared with the fee amount alone, since the subsidy has its own input
        // and the reward's total is a separate figure.
        for (RewardInputView& input : itemised_inputs(
                 transactions,
                 [](const views::FeeSplitView& split) -> const views::FeeShareView& { return split.ledger_winner; },
                 ledger.ledger_transaction_fees))
            reward.inputs.push_back(std::move(input));
    } else {
        out.ledger.reset();
    }
    return out;
}

}  // namespace ozra::app::explorer
