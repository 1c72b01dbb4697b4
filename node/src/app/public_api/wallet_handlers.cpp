/*
 * Serves the three wallet reads: one address's view, summaries for a list of addresses, and a page
 * of activity. Each handler checks its input completely before it locks the node, reads what it
 * needs in one hold so that the parts agree on one tip and mempool, and writes its JSON after
 * unlocking. The pending-spender index is shared between the handlers and is used here only while
 * the node is locked. Only the single-address view keeps its finished answers.
 */
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/consensus_http/explorer_records/hex_decode.hpp"
#include "app/explorer/activity_blocks.hpp"
#include "app/explorer/projected_reads.hpp"
#include "app/explorer/view_json.hpp"
#include "app/http_api/api_error.hpp"
#include "app/public_api/handlers.hpp"
#include "app/public_api/kept_wallet_views.hpp"
#include "app/public_api/wallet_activity.hpp"
#include "app/public_api/wallet_views.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace ozra::app::public_api {

// A named namespace rather than a file-local one, so that these records and
// another file's of the same program never meet as overloads.
namespace wallet_request_forms {

struct PublicWalletAddressesRequest {
    std::vector<std::string> addresses;
};

// The unnamed pointer is never read; its type alone selects this overload. The record is built on
// the first call and then shared.
const json::Record<PublicWalletAddressesRequest>& json_record(const PublicWalletAddressesRequest*) {
    static const json::Record<PublicWalletAddressesRequest> record(
        "PublicWalletAddressesRequest", {json::field<&PublicWalletAddressesRequest::addresses>("addresses")});
    return record;
}

struct PublicWalletActivityRequest {
    std::string public_key;
    std::vector<std::string> addresses;
    std::optional<std::uint64_t> before_height;
};

const json::Record<PublicWalletActivityRequest>& json_record(const PublicWalletActivityRequest*) {
    // Only before_height is marked optional; when it is left out the member stays empty and that
    // is passed on as it is.
    static const json::Record<PublicWalletActivityRequest> record(
        "PublicWalletActivityRequest",
        {json::field<&PublicWalletActivityRequest::public_key>("public_key"),
         json::field<&PublicWalletActivityRequest::addresses>("addresses"),
         json::field<&PublicWalletActivityRequest::before_height>("before_height", json::Presence::Optional)});
    return record;
}

}  // namespace wallet_request_forms

using wallet_request_forms::PublicWalletActivityRequest;
using wallet_request_forms::PublicWalletAddressesRequest;

namespace {

using adapters::consensus_http::explorer_records::decode_hex_32;
using http_api::api_error;

// Each text decoded in order; the first that fails answers with its message.
Result<std::vector<Hash32>, Response> decode_addresses(const std::vector<std::string>& texts) {
    // Order and duplicates are kept, so the result lines up with the request's texts one to one.
    std::vector<Hash32> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        auto address = decode_hex_32(text, "address");
        if (!address) return Unexpected<Response>{api_error(400, address.error().message()).response()};
        out.push_back(*address);
    }
    return out;
}

// The refusal text in public_wallet_activity spells this number out, so the two must change
// together.
constexpr std::size_t MAX_ACTIVITY_ADDRESSES = 2001;

std::string activity_json(const ChainHeader& tip, const std::vector<explorer::WalletActivityItem>& pending,
                          const explorer::ConfirmedActivity& confirmed) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("heartbeat_height");
    w.unsigned_integer(tip.heartbeat_height);
    w.key("tip_timestamp");
    w.unsigned_integer(tip.tip_timestamp);
    w.key("tip_hash");
    w.string(hex(tip.tip_hash));
    w.key("scanned_heartbeats");
    w.unsigned_integer(confirmed.scanned);
    w.key("pending");
    json::write(w, pending);
    w.key("confirmed");
    json::write(w, confirmed.items);
    w.key("next_before_height");
    json::write(w, confirmed.next_before_height);
    w.end_object();
    return out;
}

}  // namespace

boost::asio::awaitable<Response> public_wallet_view(Request request, SharedSpenders spenders) {
    // The query first: a bad query and a bad address get the query's answer.
    auto offset = request.query().number_or<std::uint64_t>("utxo_offset", 0);
    if (!offset) co_return std::move(offset.error());
    auto address = decode_hex_32(request.param("address"), "address");
    if (!address) co_return api_error(400, address.error().message()).response();

    // Identifies the node without keeping it alive: a kept answer holds no share of the node it
    // came from.
    const std::weak_ptr<const void> node_identity = request.state.node;
    auto node = co_await request.state.node->lock();
    // The key names everything the view depends on: the tip, the mempool revision, the address and
    // the offset. A new block or a pool change therefore misses the old answer, with no explicit
    // clearing here. It is built under the same lock as the view, so the two describe the same
    // state.
    const WalletViewKey key{node->tip_state().block_hash, node->mempool_revision(), *address, *offset};
    if (auto kept = kept_wallet_views().find(node_identity, key)) {
        node.unlock();
        co_return http_api::json_response(*kept);
    }
    auto view = read_wallet_view(*node, *spenders, *address, *offset);
    node.unlock();
    if (!view) co_return api_error(500, view.error().message()).response();
    // The view is written out after the unlock, so a long page of outputs does not hold up the
    // node.
    auto body = std::make_shared<const std::string>(wallet_view_json(*view));
    kept_wallet_views().keep(node_identity, key, body);
    co_return http_api::json_response(*body);
}

boost::asio::awaitable<Response> public_wallet_addresses(Request request, SharedSpenders spenders) {
    auto body = request.json_body<PublicWalletAddressesRequest>();
    if (!body) co_return std::move(body.error());
    // The count is checked before any address is decoded, so an overlong list costs no hex work.
    // The number in the message is fixed text and must follow MAX_SUMMARY_ADDRESSES.
    if (body->addresses.empty() || body->addresses.size() > MAX_SUMMARY_ADDRESSES) {
        co_return api_error(400, "request between 1 and 64 addresses").response();
    }
    auto addresses = decode_addresses(body->addresses);
    if (!addresses) co_return std::move(addresses.error());

    auto node = co_await request.state.node->lock();
    auto view = read_address_summaries(*node, *spenders, *addresses);
    node.unlock();
    if (!view) co_return api_error(500, view.error().message()).response();
    co_return http_api::json_response(address_summaries_json(*view));
}

}  // namespace ozra::app::public_api

namespace ozra::app::public_api {

// Joins two sources: confirmed history from the screen-data store and the chain, and pending rows
// from the node's pools. The slow reads come first, and the node is then locked once to put the
// answer together.
boost::asio::awaitable<Response> public_wallet_activity(Request request, SharedSpenders spenders) {
    auto body = request.json_body<PublicWalletActivityRequest>();
    if (!body) co_return std::move(body.error());
    if (body->addresses.empty() || body->addresses.size() > MAX_ACTIVITY_ADDRESSES) {
        co_return api_error(400, "request between 1 and 2001 addresses").response();
    }
    auto decoded = decode_addresses(body->addresses);
    if (!decoded) co_return std::move(decoded.error());
    // The set drops duplicates, but the limit above has already counted them: 2002 copies of one
    // address are refused.
    const explorer::AddressSet addresses(decoded->begin(), decoded->end());
    auto key = decode_hex_32(body->public_key, "public key");
    if (!key) co_return api_error(400, key.error().message()).response();
    // The store is queried by public key and the rows are matched by address, so the key's own
    // address must be in the set or the two would describe different wallets.
    if (!addresses.contains(consensus::key_address(*key))) {
        co_return api_error(400, "public key does not belong to the requested wallet addresses").response();
    }

    auto page = co_await explorer::projected_wallet_page(adapters::consensus_ui_store::ConsensusUiStore(request.state.ui_store_path),
                                                         hex(*key), body->before_height, addresses);
    // A failed history read ends the request with 503 before the node is locked; no answer with
    // pending rows alone is given.
    if (!page) co_return api_error(503, std::string(explorer::HISTORY_UNAVAILABLE)).response();
    auto reading = explorer::read_back_page_blocks(request.state.node, body->before_height, explorer::ACTIVITY_PAGE_BLOCKS);
    // Awaited before the lock below, so this handler does not hold the node while blocks are read
    // back. The same before_height and block limit are used for the page itself further down and
    // must stay equal.
    const explorer::ReadBackBlocks read_back = co_await std::move(reading);

    auto node = co_await request.state.node->lock();
    const consensus::ConsensusState& tip = node->tip_state();
    // The refresh must precede the pending read and share its hold: the index would otherwise
    // describe other pools than the ones its ids are looked up in.
    spenders->refresh(node->mempool_revision(), node->transaction_pool(), node->ticket_pool());
    const auto pending =
        indexed_pending_activity(addresses, tip, *spenders, node->transaction_pool(), node->ticket_pool());
    // The page start is taken from the tip as it is now, not as it was during the earlier reads.
    const auto start = explorer::page_start(tip.block_hash, *node->canonical_hashes(), body->before_height);
    const auto confirmed =
        explorer::confirmed_wallet_activity(explorer::PageBlocks(node->chain(), read_back), page->rewards,
                                            page->input_values, addresses, start, explorer::ACTIVITY_PAGE_BLOCKS);
    // Copied before the unlock because tip refers to the node's own state.
    const ChainHeader header = chain_header(tip);
    node.unlock();
    co_return http_api::json_response(activity_json(header, pending, confirmed));
}

}  // namespace ozra::app::public_api
