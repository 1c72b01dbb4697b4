/*
 * Writes the explorer's view records as JSON objects and turns the statistics window into text and
 * back. Each record's json_write opens an object, emits its members in the order of the calls and
 * closes it; composite records hand their parts to the overload for that part. The window
 * functions share one table of texts, indexed by the enum's value, so writing, reading and query
 * parsing agree on the spelling.
 */
#include "app/explorer/view_json.hpp"

#include <array>
#include <optional>

#include "app/explorer/json_members.hpp"
#include "base/hex.hpp"
#include "json/record.hpp"

namespace ozra::app::explorer {

namespace {

// The position is the enumerator's value: hour 0, day 1, week 2, all 3. json_read and
// parse_stats_window cast an index back to the enum, so a new or moved entry needs the same change
// in PublicStatsWindow and in WINDOW_HEARTBEATS.
constexpr std::array<std::string_view, 4> WINDOW_TEXTS{"hour", "day", "week", "all"};
// Parallel to WINDOW_TEXTS. The 0 for "all" means no bound rather than an empty window, which is
// why read_leaderboards passes window_bounded along with the count.
constexpr std::array<std::uint64_t, 4> WINDOW_HEARTBEATS{60, 1'440, 10'080, 0};

}  // namespace

// The index is not checked, so the window must be one of the four enumerators.
std::string_view window_text(PublicStatsWindow window) { return WINDOW_TEXTS[static_cast<std::size_t>(window)]; }
bool window_bounded(PublicStatsWindow window) { return window != PublicStatsWindow::all; }
std::uint64_t window_heartbeats(PublicStatsWindow window) {
    return WINDOW_HEARTBEATS[static_cast<std::size_t>(window)];
}

void json_write(json::Writer& w, const RewardInputView& view) {
    w.begin_object();
    member(w, "source", view.source);
    member(w, "id", view.id);
    member(w, "value", view.value);
    w.end_object();
}

void json_write(json::Writer& w, const RewardOutputView& view) {
    w.begin_object();
    member(w, "source", view.source);
    member(w, "transaction_id", std::string_view(view.transaction_id));
    write_output_index(w, view.output_index);
    member(w, "owner", view.owner);
    member(w, "value", view.value);
    w.end_object();
}

void json_write(json::Writer& w, const RewardBreakdownView& view) {
    w.begin_object();
    member(w, "total", view.total);
    member(w, "owner", view.owner);
    list_member(w, "inputs", view.inputs);
    list_member(w, "outputs", view.outputs);
    w.end_object();
}

void json_write(json::Writer& w, const BlockRewardBreakdownView& view) {
    w.begin_object();
    member(w, "block_hash", std::string_view(view.block_hash));
    member(w, "height", view.height);
    // json_write emits only the value of a nested record, so its key has to be written first.
    w.key("heartbeat");
    json_write(w, view.heartbeat);
    w.key("ledger");
    // The key is already out, so a value must follow: a block without a ledger breakdown gets
    // null, and the member is present either way.
    if (view.ledger) json_write(w, *view.ledger);
    else w.null();
    w.end_object();
}

void json_write(json::Writer& w, const WalletActivityItem& item) {
    w.begin_object();
    member(w, "kind", std::string_view(item.kind));
    member(w, "id", std::string_view(item.id));
    member(w, "heartbeat_height", item.heartbeat_height);
    member(w, "timestamp", item.timestamp);
    member(w, "amount", item.amount);
    member(w, "counterparty", item.counterparty);
    w.end_object();
}

void json_write(json::Writer& w, const PublicWalletUtxo& utxo) {
    w.begin_object();
    // The hex text is a temporary that lives until the end of this statement, which covers the
    // call that reads it.
    member(w, "transaction_id", std::string_view(hex(utxo.transaction_id)));
    write_output_index(w, utxo.output_index);
    member(w, "value", utxo.value);
    member(w, "reserved", utxo.reserved);
    w.end_object();
}

void json_write(json::Writer& w, const PublicTicketRank& rank) {
    w.begin_object();
    member(w, "address", std::string_view(rank.address));
    member(w, "tickets", rank.tickets);
    member(w, "active_tickets", rank.active_tickets);
    member(w, "weight", rank.weight);
    member(w, "locked", rank.locked);
    w.end_object();
}

void json_write(json::Writer& w, const PublicBalanceRank& rank) {
    w.begin_object();
    member(w, "address", std::string_view(rank.address));
    member(w, "amount", rank.amount);
    member(w, "outputs", rank.outputs);
    w.end_object();
}

void json_write(json::Writer& w, const PublicWalletAddressSummary& summary) {
    w.begin_object();
    member(w, "address", std::string_view(summary.address));
    member(w, "used", summary.used);
    member(w, "balance", summary.balance);
    member(w, "spendable_balance", summary.spendable_balance);
    member(w, "utxo_count", summary.utxo_count);
    w.end_object();
}

void json_write(json::Writer& w, PublicStatsWindow window) { w.string(window_text(window)); }

bool json_read(json::Reader& r, PublicStatsWindow& window) {
    static constexpr std::array<json::VariantCore, 4> variants{
        json::VariantCore{WINDOW_TEXTS[0], nullptr, {}}, json::VariantCore{WINDOW_TEXTS[1], nullptr, {}},
        json::VariantCore{WINDOW_TEXTS[2], nullptr, {}}, json::VariantCore{WINDOW_TEXTS[3], nullptr, {}}};
    // Set by read_tagged to the position of the matching entry and used only after it succeeds.
    // The entries follow WINDOW_TEXTS, so "week" yields 2, which casts to PublicStatsWindow::week.
    std::size_t chosen = 0;
    if (!json::read_tagged(r, &window, variants.data(), variants.size(), chosen)) return false;
    window = static_cast<PublicStatsWindow>(chosen);
    return true;
}

Result<PublicStatsWindow, std::string> parse_stats_window(std::string_view text) {
    // Compared as it is: a decoded query value is any bytes, and a JSON round
    // trip would refuse one that is not UTF-8 for that, or cut a long one.
    for (std::size_t i = 0; i < WINDOW_TEXTS.size(); ++i) {
        // An exact comparison, with no trimming or case folding: "day" matches at index 1, while
        // "Day" runs through the loop to the error.
        if (text == WINDOW_TEXTS[i]) return static_cast<PublicStatsWindow>(i);
    }
    // The expected names are typed out here, so a change to WINDOW_TEXTS has to be repeated in
    // this text.
    return Unexpected<std::string>{"unknown variant `" + std::string(text) +
                                   "`, expected one of `hour`, `day`, `week`, `all`"};
}

// Widening to 64 bits loses nothing; even the largest index, 4,294,967,295, keeps its value.
void write_output_index(json::Writer& w, std::uint32_t output_index) { member(w, "output_index", static_cast<std::uint64_t>(output_index)); }

// The ids keep the order of the vector, and a repeated id is written again.
void write_pending_transaction_ids(json::Writer& w, const std::vector<Hash32>& ids) {
    w.key("pending_transaction_ids");
    w.begin_array();
    for (const Hash32& id : ids) w.string(hex(id));
    w.end_array();
}

void write_window(json::Writer& w, PublicStatsWindow window) {
    w.key("window");
    json_write(w, window);
}

}  // namespace ozra::app::explorer
