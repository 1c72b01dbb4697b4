/*
 * Ties each block detail view to its JSON form through a table of keys and members that serves
 * writing and reading alike. A json_record overload exists for every view, including those nested
 * in others, and block_detail_json passes the outermost one to json::to_json. The order of entries
 * in a table is the order of the keys in the text. Members held as std::optional are marked
 * Presence::Optional, so an unknown value becomes null instead of making the key disappear.
 */
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"

namespace ozra::adapters::consensus_http::explorer_records {

using json::field;
using json::Presence;
using json::Record;

// The unnamed pointer only selects the overload by its type; its value is never read, and the same
// holds for the overloads below.
const Record<HeartbeatRewardView>& json_record(const HeartbeatRewardView*) {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this first initialization happen once even when threads race.
    static const Record<HeartbeatRewardView> record(
        "HeartbeatRewardView",
        {field<&HeartbeatRewardView::total>("total"),
         field<&HeartbeatRewardView::ledger_transaction_fees>("ledger_transaction_fees"),
         field<&HeartbeatRewardView::ticket_inclusion_fees>("ticket_inclusion_fees"),
         field<&HeartbeatRewardView::expenditure>("expenditure")});
    return record;
}

// The amounts of a carried Ledger block, all required: an unknown amount is 0 here, not null.
const Record<LedgerRewardView>& json_record(const LedgerRewardView*) {
    static const Record<LedgerRewardView> record(
        "LedgerRewardView", {field<&LedgerRewardView::total>("total"), field<&LedgerRewardView::subsidy>("subsidy"),
                             field<&LedgerRewardView::ledger_transaction_fees>("ledger_transaction_fees")});
    return record;
}

// A null ledger means that the block carries no Ledger block, which differs from an object whose
// amounts are all 0.
const Record<BlockRewardsView>& json_record(const BlockRewardsView*) {
    static const Record<BlockRewardsView> record(
        "BlockRewardsView", {field<&BlockRewardsView::heartbeat>("heartbeat"),
                             field<&BlockRewardsView::ledger>("ledger", Presence::Optional)});
    return record;
}

// Both keys are required, so an output that may be absent has to be marked optional by the view
// that holds it, as a ticket's change is.
const Record<BlockOutputView>& json_record(const BlockOutputView*) {
    static const Record<BlockOutputView> record(
        "BlockOutputView", {field<&BlockOutputView::owner>("owner"), field<&BlockOutputView::value>("value")});
    return record;
}

// The value is null when the spent output could not be looked up. The htlc_branch and preimage are
// null for a plain key spend, and a refund has a branch but no preimage.
const Record<BlockInputView>& json_record(const BlockInputView*) {
    static const Record<BlockInputView> record(
        "BlockInputView", {field<&BlockInputView::transaction_id>("transaction_id"),
                           field<&BlockInputView::output_index>("output_index"),
                           field<&BlockInputView::public_key>("public_key"),
                           field<&BlockInputView::signature>("signature"),
                           field<&BlockInputView::value>("value", Presence::Optional),
                           field<&BlockInputView::owner>("owner", Presence::Optional),
                           field<&BlockInputView::htlc_branch>("htlc_branch", Presence::Optional),
                           field<&BlockInputView::preimage>("preimage", Presence::Optional)});
    return record;
}

// A null fee stands for an unknown one, while a null change says that the ticket returns nothing;
// a fee of 0 is written as 0.
const Record<TicketPurchaseView>& json_record(const TicketPurchaseView*) {
    static const Record<TicketPurchaseView> record(
        "TicketPurchaseView", {field<&TicketPurchaseView::id>("id"), field<&TicketPurchaseView::version>("version"),
                               field<&TicketPurchaseView::budget>("budget"),
                               field<&TicketPurchaseView::duration>("duration"),
                               field<&TicketPurchaseView::lifecycle_heartbeats>("lifecycle_heartbeats"),
                               field<&TicketPurchaseView::fee>("fee", Presence::Optional),
                               field<&TicketPurchaseView::fee_recipient>("fee_recipient"),
                               field<&TicketPurchaseView::mining_public_key>("mining_public_key"),
                               field<&TicketPurchaseView::lottery_seed>("lottery_seed"),
                               field<&TicketPurchaseView::inputs>("inputs"),
                               field<&TicketPurchaseView::change>("change", Presence::Optional)});
    return record;
}

// The value is always known once a split exists, but its owner can be null, as for a transaction
// viewed outside a block.
const Record<FeeShareView>& json_record(const FeeShareView*) {
    static const Record<FeeShareView> record(
        "FeeShareView",
        {field<&FeeShareView::value>("value"), field<&FeeShareView::owner>("owner", Presence::Optional)});
    return record;
}

// Neither share is optional: when the fee is unknown, the whole split is null in the transaction
// that holds it.
const Record<FeeSplitView>& json_record(const FeeSplitView*) {
    static const Record<FeeSplitView> record("FeeSplitView",
                                             {field<&FeeSplitView::heartbeat_miner>("heartbeat_miner"),
                                              field<&FeeSplitView::ledger_winner>("ledger_winner")});
    return record;
}

// The fee and fee_split entries are independent in this table, so keeping them null together is up
// to the code that builds the view.
const Record<LedgerTransactionView>& json_record(const LedgerTransactionView*) {
    static const Record<LedgerTransactionView> record(
        "LedgerTransactionView",
        {field<&LedgerTransactionView::id>("id"), field<&LedgerTransactionView::version>("version"),
         field<&LedgerTransactionView::inputs>("inputs"), field<&LedgerTransactionView::outputs>("outputs"),
         field<&LedgerTransactionView::total_output>("total_output"),
         field<&LedgerTransactionView::fee>("fee", Presence::Optional),
         field<&LedgerTransactionView::fee_split>("fee_split", Presence::Optional)});
    return record;
}

// An unsigned candidate has a null signature, never an empty string; deadline_fallback is stored
// as its own flag and is not derived again on reading.
const Record<LedgerBlockView>& json_record(const LedgerBlockView*) {
    static const Record<LedgerBlockView> record(
        "LedgerBlockView",
        {field<&LedgerBlockView::candidate_hash>("candidate_hash"),
         field<&LedgerBlockView::candidate_signature>("candidate_signature", Presence::Optional),
         field<&LedgerBlockView::deadline_fallback>("deadline_fallback"),
         field<&LedgerBlockView::winning_ticket_id>("winning_ticket_id"),
         field<&LedgerBlockView::lottery_heartbeat>("lottery_heartbeat"),
         field<&LedgerBlockView::lottery_height>("lottery_height"), field<&LedgerBlockView::slot>("slot"),
         field<&LedgerBlockView::transactions>("transactions")});
    return record;
}

// A basis point is a hundredth of a percent, so a share of 2500 reads as 25%.
const Record<RewardShareView>& json_record(const RewardShareView*) {
    static const Record<RewardShareView> record(
        "RewardShareView",
        {field<&RewardShareView::address>("address"), field<&RewardShareView::basis_points>("basis_points")});
    return record;
}

// This ledger key holds the carried block's contents; the one inside rewards holds only its
// amounts.
const Record<BlockDetailView>& json_record(const BlockDetailView*) {
    // Details stored by older layouts leave an empty reward split out; it reads as [].
    static const Record<BlockDetailView> record(
        "BlockDetailView",
        {field<&BlockDetailView::block_hash>("block_hash"), field<&BlockDetailView::height>("height"),
         field<&BlockDetailView::rewards>("rewards"), field<&BlockDetailView::tickets>("tickets"),
         field<&BlockDetailView::ledger>("ledger", Presence::Optional),
         field<&BlockDetailView::reward_split>("reward_split", Presence::Defaulted)});
    return record;
}

// These texts are stored, so renaming a required key or adding a new one without Optional or
// Defaulted would make details already stored fail to read.
std::string block_detail_json(const BlockDetailView& view) { return json::to_json(view); }

}  // namespace ozra::adapters::consensus_http::explorer_records
