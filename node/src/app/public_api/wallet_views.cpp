/*
 * Turns the values collected under the node mutex into two JSON answers, one for a single address
 * and one for a list. chain_header runs during that read and copies the tip values out. The JSON
 * functions run later on those copies and the chain parameters, and both start with the keys from
 * write_header.
 */
#include "app/public_api/wallet_views.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "consensus/network.hpp"
#include "app/explorer/view_json.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace ozra::app::public_api {

namespace {

void write_header(json::Writer& w, const ChainHeader& header) {
    const consensus::ChainParams& network = consensus::chain_params();
    w.key("network");
    w.string(network.network_id);
    w.key("network_name");
    w.string(network.display_name);
    w.key("heartbeat_height");
    w.unsigned_integer(header.heartbeat_height);
    w.key("tip_timestamp");
    w.unsigned_integer(header.tip_timestamp);
    w.key("tip_hash");
    w.string(hex(header.tip_hash));
    w.key("ledger_blocks");
    w.unsigned_integer(header.ledger_blocks);
}

}  // namespace

ChainHeader chain_header(const consensus::ConsensusState& tip) {
    // Filled by position: height and timestamp are both integers, so swapping them would still
    // compile.
    return ChainHeader{tip.height, tip.block_timestamp, tip.block_hash, tip.ledger_blocks};
}

std::string wallet_view_json(const WalletViewData& view) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write_header(w, view.header);
    w.key("address");
    w.string(hex(view.address));
    w.key("used");
    w.boolean(view.used);
    w.key("balance");
    w.unsigned_integer(view.funds.balance);
    w.key("spendable_balance");
    w.unsigned_integer(view.funds.spendable_balance);
    w.key("utxos");
    // funds.page holds the listed outputs; view.page holds the bounds they were selected with.
    json::write(w, view.funds.page);
    explorer::write_pending_transaction_ids(w, view.pending_transaction_ids);
    w.key("utxos_truncated");
    w.boolean(view.page.truncated);
    w.key("next_utxo_offset");
    // The key is present either way: a number when more outputs follow, null on the last page.
    if (view.page.truncated) w.unsigned_integer(view.page.end);
    else w.null();
    w.end_object();
    return out;
}

std::string address_summaries_json(const AddressSummariesData& view) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write_header(w, view.header);
    w.key("addresses");
    w.begin_array();
    // The three vectors run in parallel and are indexed unchecked, so they must have equal length;
    // the reader appends to each once per address.
    for (std::size_t i = 0; i < view.addresses.size(); ++i) {
        const AddressFunds& funds = view.funds[i];
        json::write(w, explorer::PublicWalletAddressSummary{hex(view.addresses[i]), view.used[i], funds.balance,
                                                             funds.spendable_balance, funds.utxo_count});
    }
    w.end_array();
    // One list covers all the addresses together, so it sits beside the array.
    explorer::write_pending_transaction_ids(w, view.pending_transaction_ids);
    w.end_object();
    return out;
}

}  // namespace ozra::app::public_api
