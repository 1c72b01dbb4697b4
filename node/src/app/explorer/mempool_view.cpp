/*
 * Turns pending transactions and tickets into short summaries and writes them as JSON.
 * mempool_view walks both id-ordered maps, cuts each off at MEMPOOL_PREVIEW and passes the entries
 * it keeps to the matching summary function, which works out their figures against the tip state.
 * The json_write overloads need only the finished view, so neither the tip nor the maps are read
 * while the text is written.
 */
#include "app/explorer/mempool_view.hpp"

#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "app/explorer/json_members.hpp"
#include "base/checked_math.hpp"
#include "base/hex.hpp"
#include "consensus/tickets.hpp"
#include "consensus/transition_payouts.hpp"
#include "json/record.hpp"

namespace ozra::app::explorer {

namespace views = adapters::consensus_http::explorer_records;

MempoolTransactionSummary mempool_transaction_summary(const consensus::ConsensusState& tip,
                                                      const consensus::Transaction& tx) {
    views::LedgerTransactionView view = views::transaction_view(tx, &tip);
    // The view is a local that ends here, so its id can be moved out. The input and output counts
    // come from the transaction itself.
    return MempoolTransactionSummary{std::move(view.id), view.version,      tx.inputs.size(), tx.outputs.size(),
                                     view.total_output,  view.fee,          view.fee_split};
}

MempoolTicketSummary mempool_ticket_summary(const consensus::ConsensusState& tip,
                                            const consensus::TicketTransaction& ticket) {
    // The lifecycle sum saturates, so a duration near the 64-bit maximum shows as that maximum
    // instead of wrapping round to a small number.
    return MempoolTicketSummary{hex(ticket.id()),
                                ticket.version,
                                ticket.budget,
                                ticket.duration,
                                saturating_add(ticket.duration, consensus::TICKET_RELEASE_EXTRA_BLOCKS),
                                consensus::ticket_fee(tip.utxos, ticket),
                                hex(ticket.mining_public_key)};
}

MempoolView mempool_view(const consensus::ConsensusState& tip,
                         const std::map<Hash32, consensus::Transaction>& transactions,
                         const std::map<Hash32, consensus::TicketTransaction>& tickets) {
    MempoolView out;
    out.ledger_transactions.reserve(std::min(transactions.size(), MEMPOOL_PREVIEW));
    for (const auto& [id, tx] : transactions) {
        // The test comes before the push, so the list stops at exactly 200 rows. With 250 pending
        // transactions the 201st ends the loop, and nothing in the view tells that 50 were left
        // out.
        if (out.ledger_transactions.size() == MEMPOOL_PREVIEW) break;
        out.ledger_transactions.push_back(mempool_transaction_summary(tip, tx));
    }
    out.mining_tickets.reserve(std::min(tickets.size(), MEMPOOL_PREVIEW));
    for (const auto& [id, ticket] : tickets) {
        if (out.mining_tickets.size() == MEMPOOL_PREVIEW) break;
        out.mining_tickets.push_back(mempool_ticket_summary(tip, ticket));
    }
    return out;
}

void json_write(json::Writer& w, const MempoolTransactionSummary& s) {
    w.begin_object();
    // The explicit view picks the overload: a plain std::string converts equally well to a
    // string_view and to an optional string, and the call would be ambiguous.
    member(w, "id", std::string_view(s.id));
    member(w, "version", std::uint64_t{s.version});
    member(w, "input_count", s.input_count);
    member(w, "output_count", s.output_count);
    member(w, "total_output", s.total_output);
    member(w, "fee", s.fee);
    w.key("fee_split");
    // The one writer of the fee split form.
    json::write(w, s.fee_split);
    w.end_object();
}

void json_write(json::Writer& w, const MempoolTicketSummary& s) {
    w.begin_object();
    member(w, "id", std::string_view(s.id));
    member(w, "version", std::uint64_t{s.version});
    member(w, "budget", s.budget);
    member(w, "duration", s.duration);
    member(w, "lifecycle_heartbeats", s.lifecycle_heartbeats);
    member(w, "fee", s.fee);
    member(w, "mining_public_key", std::string_view(s.mining_public_key));
    w.end_object();
}

void json_write(json::Writer& w, const MempoolView& view) {
    w.begin_object();
    w.key("ledger_transactions");
    w.begin_array();
    for (const auto& row : view.ledger_transactions) json_write(w, row);
    w.end_array();
    w.key("mining_tickets");
    w.begin_array();
    for (const auto& row : view.mining_tickets) json_write(w, row);
    w.end_array();
    w.end_object();
}

}  // namespace ozra::app::explorer
