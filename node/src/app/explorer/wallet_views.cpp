/*
 * Orders a wallet's outputs, cuts pages from that order, and writes the wallet views as JSON
 * objects. utxo_page relies on input that has gone through sort_for_spending: the offset is a
 * position in that order, and next_offset is what to pass for the following page. The writers emit
 * members in the order of their calls and change nothing in the views.
 */
#include "app/explorer/wallet_views.hpp"

#include <algorithm>

#include "app/explorer/json_members.hpp"
#include "app/explorer/view_json.hpp"
#include "base/hex.hpp"

namespace ozra::app::explorer {

void sort_for_spending(std::vector<OwnedOutput>& outputs) {
    std::sort(outputs.begin(), outputs.end(), [](const OwnedOutput& a, const OwnedOutput& b) {
        if (a.second.value != b.second.value) return a.second.value > b.second.value;
        // Equal values fall back to the outpoint, so the order doesn't depend on how the outputs
        // were gathered, and offsets keep their meaning while the set of outputs is unchanged.
        return a.first < b.first;
    });
}

WalletUtxosPage utxo_page(const std::vector<OwnedOutput>& sorted, const std::set<consensus::OutPoint>& reserved,
                          std::uint64_t offset, std::uint64_t limit) {
    WalletUtxosPage page;
    page.total = sorted.size();
    // An offset past the end gives an empty page with no next_offset, not an error.
    const std::uint64_t start = std::min(offset, page.total);
    const std::uint64_t size = std::clamp<std::uint64_t>(limit, 1, LARGEST_UTXO_PAGE);
    // With 450 outputs and a limit of 200, offset 200 covers positions 200 to 399 and next_offset
    // is 400. Offset 400 then covers the last 50, and next_offset stays empty because 600 is past
    // the total.
    const std::uint64_t end = std::min(start + size, page.total);
    page.utxos.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        const auto& [outpoint, output] = sorted[i];
        // Reserved outputs are flagged, not removed, so the total and the offsets don't move as
        // reservations change.
        page.utxos.push_back(
            PublicWalletUtxo{outpoint.transaction_id, outpoint.output_index, output.value, reserved.contains(outpoint)});
    }
    if (start + size < page.total) page.next_offset = start + size;
    return page;
}

void json_write(json::Writer& w, const WalletUtxosView& view) {
    w.begin_object();
    member(w, "public_key", view.public_key);
    member(w, "tip_hash", view.tip_hash);
    member(w, "total", view.page.total);
    list_member(w, "utxos", view.page.utxos);
    member(w, "next_offset", view.page.next_offset);
    w.end_object();
}

void json_write(json::Writer& w, const WalletActivityView& view) {
    w.begin_object();
    member(w, "public_key", view.public_key);
    member(w, "tip_hash", view.tip_hash);
    member(w, "scanned_heartbeats", view.confirmed.scanned);
    list_member(w, "pending", view.pending);
    list_member(w, "confirmed", view.confirmed.items);
    member(w, "next_before_height", view.confirmed.next_before_height);
    w.end_object();
}

void json_write(json::Writer& w, const WalletMiningSummaryView& view) {
    const auto& s = view.summary;
    w.begin_object();
    member(w, "public_key", view.public_key);
    write_window(w, view.window);
    member(w, "from_height", s.from_height);
    member(w, "to_height", s.to_height);
    member(w, "from_timestamp", s.from_timestamp);
    member(w, "to_timestamp", s.to_timestamp);
    member(w, "heartbeats", s.heartbeats);
    member(w, "ledger_blocks", s.ledger_blocks);
    member(w, "heartbeat_blocks", s.heartbeat_blocks);
    member(w, "heartbeat_rewards", s.heartbeat_rewards);
    member(w, "ledger_wins", s.ledger_wins);
    member(w, "ledger_rewards", s.ledger_rewards);
    member(w, "tickets", s.tickets);
    member(w, "ticket_budget", s.ticket_budget);
    member(w, "ticket_fees", s.ticket_fees);
    w.end_object();
}

}  // namespace ozra::app::explorer
