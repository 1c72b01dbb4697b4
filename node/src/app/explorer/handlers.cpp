/*
 * Answers the operator's read requests for node status, pending objects, wallet outputs, wallet
 * activity and the mining summary. Slow work such as deriving addresses or reading a store comes
 * first, without the node mutex; the handlers that need node state then take the mutex briefly to
 * fill a view, and the JSON is written after it is released. The wallet or the tip can change
 * between those two steps, so status compares the wallet again and wallet_activity works out its
 * start again under the mutex.
 */
#include "app/explorer/handlers.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "app/explorer/activity_blocks.hpp"
#include "app/explorer/mempool_view.hpp"
#include "app/explorer/projected_reads.hpp"
#include "app/explorer/status_view.hpp"
#include "app/explorer/view_json.hpp"
#include "app/explorer/wallet_activity.hpp"
#include "app/explorer/wallet_views.hpp"
#include "app/http_api/api_error.hpp"
#include "app/http_api/p2p_settings_view.hpp"
#include "app/runtime/blocking.hpp"
#include "base/hex.hpp"
#include "consensus/network.hpp"
#include "json/record.hpp"

namespace ozra::app::explorer {

using http_api::Request;
using http_api::Response;
using wallet_commands::Wallet;

namespace {

// Needs a json_write overload for the view's type. The text is moved into the response only once
// the writer has finished with it.
template <class T>
Response json_answer(const T& view) {
    std::string out;
    json::Writer w(out);
    json_write(w, view);
    return http_api::json_response(std::move(out));
}

// The wallet's cached addresses: every one ascending, and the receive ones by index.
struct WalletAddresses {
    std::vector<Hash32> ascending;
    std::vector<Hash32> receive;
};

// Merges the mining, receive and change addresses into one ascending list without repeats. The
// sort has to come before unique, which removes only neighbouring equals. The receive list keeps
// its own order for lookup by index, and is moved out last because the merge still reads it.
WalletAddresses addresses_of(const Wallet& wallet) {
    Wallet::CachedAddresses cached = wallet.cached_addresses();
    WalletAddresses out;
    out.ascending.reserve(1 + cached.receive.size() + cached.change.size());
    out.ascending.push_back(cached.mining);
    out.ascending.insert(out.ascending.end(), cached.receive.begin(), cached.receive.end());
    out.ascending.insert(out.ascending.end(), cached.change.begin(), cached.change.end());
    std::sort(out.ascending.begin(), out.ascending.end());
    out.ascending.erase(std::unique(out.ascending.begin(), out.ascending.end()), out.ascending.end());
    out.receive = std::move(cached.receive);
    return out;
}

// The key cache fills itself on first use by deriving 2,001 keys: that runs
// on the blocking pool, never on a runtime thread or under the node mutex.
boost::asio::awaitable<WalletAddresses> wallet_addresses(std::shared_ptr<const Wallet> wallet) {
    // The job owns a share of the wallet, so the wallet outlives the work even if it is locked or
    // replaced meanwhile.
    auto job = [wallet = std::move(wallet)] { return addresses_of(*wallet); };
    co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace

// Answers with or without a wallet. Addresses are derived before the node mutex is taken, for the
// wallet unlocked at that moment; the pointer is kept in seen to tell later whether it is still
// the same one.
boost::asio::awaitable<Response> status(Request request) {
    const http_api::OperatorContext& state = request.state;
    std::shared_ptr<const Wallet> seen = state.wallet_state->unlocked();
    std::optional<WalletAddresses> addresses;
    if (seen) addresses = co_await wallet_addresses(seen);

    OperatorStatus status;
    const consensus::ChainParams& network = consensus::chain_params();
    status.network = network.network_id;
    status.network_name = network.display_name;
    status.node_instance_id = state.node_instance_id;
    // Management is open to a local browser or when a token digest is set; a token is asked for
    // only in the second case.
    status.management_enabled = state.local_browser || state.operator_token_digest.has_value();
    status.management_requires_token = state.operator_token_digest.has_value();
    // Read apart from the node mutex: the settings have a lock of their own.
    status.p2p_json = http_api::p2p_settings_view_json(state);
    {
        auto node = co_await state.node->lock();
        const consensus::ConsensusState& tip = node->tip_state();
        fill_tip_status(status, tip, node->transaction_pool().size(), node->ticket_pool().size());
        const std::set<consensus::OutPoint>& reserved = node->reserved_inputs();
        state.wallet_state->read([&](const wallet_commands::WalletRecord& record) {
            status.wallet_exists = record.public_key.has_value();
            // A wallet that exists but is locked sets wallet_exists and leaves the wallet part
            // unfilled.
            if (!record.unlocked) return;
            // Unlocked or replaced since the addresses were read: its cache
            // was filled by the access route that installed it.
            if (record.unlocked != seen || !addresses) addresses = addresses_of(*record.unlocked);
            // Computed while the node mutex is held, because tip and reserved are references into
            // the node.
            status.wallet = wallet_status(*node, tip, reserved, record.unlocked->root_key().public_key(),
                                          addresses->ascending, addresses->receive);
        });
        status.heartbeat_mining_enabled = state.mining->heartbeat_enabled.load();
        status.heartbeat_mining_workers = state.mining->heartbeat_workers.load();
        status.heartbeat_hashes = state.mining->heartbeat_hashes.load();
        status.ledger_mining_enabled = state.mining->ledger_enabled.load();
        status.ledger_last_ticket_height = state.mining->ledger_last_ticket_height.load();
        status.connected_peers = state.peer_registry.connected().size();
    }
    co_return json_answer(status);
}

// The view is filled under the mutex and serialized after the inner block has released it, which
// keeps the hold short.
boost::asio::awaitable<Response> mempool(Request request) {
    MempoolView view;
    {
        auto node = co_await request.state.node->lock();
        view = mempool_view(node->tip_state(), node->transaction_pool(), node->ticket_pool());
    }
    co_return json_answer(view);
}

// Query errors are answered before the wallet is looked at, and the addresses are derived before
// the node mutex is taken. Without parameters the page starts at offset 0 with DEFAULT_UTXO_PAGE
// as its limit.
boost::asio::awaitable<Response> wallet_utxos(Request request) {
    const http_api::QueryReader query = request.query();
    auto offset = query.number_or<std::uint64_t>("offset", 0);
    if (!offset) co_return std::move(offset.error());
    auto limit = query.number_or<std::uint64_t>("limit", DEFAULT_UTXO_PAGE);
    if (!limit) co_return std::move(limit.error());
    auto wallet = http_api::unlocked_wallet(request.state);
    if (!wallet) co_return wallet.error().response();
    const WalletAddresses addresses = co_await wallet_addresses(*wallet);

    WalletUtxosView view;
    view.public_key = (*wallet)->root_key().public_key();
    {
        auto node = co_await request.state.node->lock();
        // Outputs, reservations and tip hash are read in one hold of the mutex, so the page
        // belongs to the tip it names.
        const std::vector<OwnedOutput> outputs = explorer::wallet_outputs(*node, addresses.ascending);
        view.page = utxo_page(outputs, node->reserved_inputs(), *offset, *limit);
        view.tip_hash = node->tip_state().block_hash;
    }
    co_return json_answer(view);
}

// Works in three steps: the store's page of rewards and input values, the blocks to read back,
// then the walk under the node mutex. The first two can take long and run without a lock held by
// this handler.
boost::asio::awaitable<Response> wallet_activity(Request request) {
    auto before_height = request.query().number<std::uint64_t>("before_height");
    if (!before_height) co_return std::move(before_height.error());
    auto wallet = http_api::unlocked_wallet(request.state);
    if (!wallet) co_return wallet.error().response();
    const WalletAddresses addresses = co_await wallet_addresses(*wallet);
    const AddressSet address_set(addresses.ascending.begin(), addresses.ascending.end());

    WalletActivityView view;
    view.public_key = (*wallet)->root_key().public_key();
    // The store page first, without the node lock.
    std::optional<ProjectedWalletPage> page = co_await projected_wallet_page(
        adapters::consensus_ui_store::ConsensusUiStore(request.state.ui_store_path), hex(view.public_key),
        *before_height, address_set);
    // Without the store's page there are no rewards or input values to build the confirmed part
    // from, so the request ends here.
    if (!page) co_return http_api::api_error(503, std::string(HISTORY_UNAVAILABLE)).response();
    auto reading = read_back_page_blocks(request.state.node, *before_height, ACTIVITY_PAGE_BLOCKS);
    const ReadBackBlocks read_back = co_await std::move(reading);
    {
        auto node = co_await request.state.node->lock();
        const consensus::ConsensusState& tip = node->tip_state();
        view.pending = pending_wallet_activity(address_set, tip, node->transaction_pool(), node->ticket_pool());
        const auto canonical = node->canonical_hashes();
        // Worked out again from the tip of this moment, which may be newer than the one the blocks
        // were read back for.
        const std::optional<Hash32> start = page_start(tip.block_hash, *canonical, *before_height);
        // PageBlocks holds only references, so read_back and the node guard must both outlive this
        // call.
        view.confirmed = confirmed_wallet_activity(PageBlocks(node->chain(), read_back), page->rewards, page->input_values, address_set,
                                                   start, ACTIVITY_PAGE_BLOCKS);
        view.tip_hash = tip.block_hash;
    }
    co_return json_answer(view);
}

// Reads the store alone and takes no node mutex, but still needs an unlocked wallet for its public
// key.
boost::asio::awaitable<Response> wallet_mining_summary(Request request) {
    auto window_text = request.query().text("window");
    if (!window_text) co_return std::move(window_text.error());
    PublicStatsWindow window = DEFAULT_STATS_WINDOW;
    // A missing window means the default; one that is given but cannot be parsed is rejected
    // rather than replaced.
    if (*window_text) {
        auto parsed = parse_stats_window(**window_text);
        if (!parsed) co_return http_api::query_rejection("window: " + parsed.error());
        window = *parsed;
    }
    auto wallet = http_api::unlocked_wallet(request.state);
    if (!wallet) co_return wallet.error().response();

    WalletMiningSummaryView view;
    view.public_key = (*wallet)->root_key().public_key();
    view.window = window;
    // The key and window are captured by value, so the read does not depend on this function's
    // locals.
    auto read = [key = hex(view.public_key), window](const adapters::consensus_ui_store::ConsensusUiStore& store) {
        return store.mining_summary(key, window_bounded(window), window_heartbeats(window));
    };
    auto summary =
        co_await read_store(adapters::consensus_ui_store::ConsensusUiStore(request.state.ui_store_path), std::move(read));
    // Two results are nested: the outer one fails when the blocking task itself fails, the inner
    // one when the store's query does. Both must be tested before the summary is taken out.
    if (!summary) co_return http_api::api_error(500, "blocking task failed: " + summary.error().message).response();
    if (!*summary) co_return http_api::api_error(500, summary->error().chain()).response();
    view.summary = std::move(**summary);
    co_return json_answer(view);
}

// Status and mempool answer with no wallet unlocked; the three wallet routes return an error
// response then.
void register_explorer_routes(http_api::OperatorRoutes& routes) {
    routes.read("/api/status", status);
    routes.read("/api/mempool", mempool);
    routes.read("/api/wallet/utxos", wallet_utxos);
    routes.read("/api/wallet/activity", wallet_activity);
    routes.read("/api/wallet/mining-summary", wallet_mining_summary);
}

}  // namespace ozra::app::explorer
