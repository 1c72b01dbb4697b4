/*
 * Registers the operator's HTTP routes and adapts each to the function that does the work. A
 * request is decoded and checked, the operation gets what it needs from the request's state, and
 * its Answer becomes a Response through the answer overloads, where a Refusal carries its own
 * status. The wallet, address and on-demand mining routes have handlers of their own; the other
 * routes with a JSON body go through with_body. State that must outlast one request, the mining
 * gate and the scan lock, is created at registration and captured by the route's handler.
 */
#include "app/operator_api/routes.hpp"

#include <memory>
#include <utility>

#include "adapters/consensus_wallet_store/secret.hpp"
#include "app/http_api/api_error.hpp"
#include "app/operator_api/htlc_status.hpp"
#include "app/operator_api/ledger_actions.hpp"
#include "app/operator_api/mine_now.hpp"
#include "app/operator_api/mining_switches.hpp"
#include "app/operator_api/p2p_settings.hpp"
#include "app/operator_api/peers.hpp"
#include "app/operator_api/pool_settings.hpp"
#include "app/operator_api/ticket_quote.hpp"
#include "app/operator_api/wallet_access.hpp"
#include "app/operator_api/wallet_addresses.hpp"
#include "app/runtime/blocking.hpp"
#include "base/hex.hpp"
#include "json/record.hpp"

namespace ozra::app::operator_api {

namespace asio = boost::asio;
using http_api::Body;
using http_api::OperatorContext;
using http_api::Request;
using http_api::Response;

namespace {

Response answer(const Refusal& refusal) { return http_api::api_error(refusal.status, refusal.message).response(); }

// The text of a success is sent as it is, so each operation must return finished JSON.
Response answer(const Answer<std::string>& result) {
    if (!result) return answer(result.error());
    return http_api::json_response(*result);
}

// The pool handle as the settings check drives it.
struct PoolAccess {
    stratum_pool::PoolHandle pool;
    Status set_preference(const adapters::consensus_local_state::PoolPreference& preference) {
        return pool.set_preference(preference);
    }
    std::string view_json() const { return json::to_json(pool.view()); }
};

void no_store(Response& response) { response.fields.emplace_back("cache-control", "no-store"); }

// Clearing alone would leave the characters in the buffer, hence the overwrite before it.
void wipe_body(std::string& body) {
    adapters::consensus_wallet_store::wipe(body.data(), body.capacity());
    body.clear();
}

// The returned function asks the wallet state at each call, so a wallet unlocked or replaced after
// the context was built is seen. It holds its own copy of the handle and does not refer to
// `state`.
UnlockedWallet wallet_of(const OperatorContext& state) {
    return [wallet_state = state.wallet_state] { return wallet_state->unlocked(); };
}

LedgerContext ledger_context(const OperatorContext& state) {
    LedgerContext context;
    context.node = state.node;
    context.wallet = wallet_of(state);
    return context;
}

// The wallet path is passed as a function for the same reason: it is read when the preference is
// saved, after any wait for the bootstrap ticket.
MiningSwitchContext switch_context(const OperatorContext& state) {
    return MiningSwitchContext{
        state.node, wallet_of(state), [wallet_state = state.wallet_state] { return wallet_state->wallet_path(); },
        state.mining};
}

// A handler over a decoded JSON body: the framework's answer when it does
// not decode.
template <class T, class F>
http_api::Handler with_body(F handle) {
    // The closure keeps `handle`, and the coroutine reads it from there, so the registered handler
    // must outlive the calls in flight.
    return [handle](Request request) -> asio::awaitable<Response> {
        auto body = request.json_body<T>();
        if (!body) co_return std::move(body).error();
        co_return co_await handle(std::move(request), std::move(*body));
    };
}

// Runs the chosen wallet store action and makes the result the node's unlocked wallet. The slow
// part runs on the blocking pool with no lock held; the shared record is changed only after it
// succeeded, so a failure leaves the previously unlocked wallet in place.
asio::awaitable<Response> access_wallet(Request request) {
    // Decoded first, as the wipe destroys the text, and wiped before the error return, so that an
    // undecodable body is wiped too.
    auto decoded = request.json_body<WalletAccessRequest>();
    // The body held the password and perhaps the phrase.
    wipe_body(request.body);
    if (!decoded) co_return std::move(decoded).error();
    // Shared with the job below, which may still be running when an abort ends this coroutine.
    auto access = std::make_shared<WalletAccessRequest>(std::move(*decoded));
    if (auto checked = check_access_password(access->password); !checked) co_return answer(checked.error());

    const auto& wallet_state = request.state.wallet_state;
    const std::filesystem::path path = wallet_state->wallet_path();
    // Taken before the job runs, because the job may create the file; the answer needs the earlier
    // state.
    const bool existed = wallet_file_exists(path);
    const auto action = choose_wallet_action(access->action, existed);
    if (!action) co_return answer(action.error());

    // Key stretching and file writes: on the blocking pool, no lock held.
    auto job = [action = *action, path, access] { return run_wallet_store(action, path, *access); };
    std::optional<Outcome<WalletStoreResult>> stored;
    try {
        stored.emplace(co_await runtime::run_blocking(std::move(job)));
    } catch (const boost::system::system_error&) {
        // This clause must stand before the catch-all, which would turn an abort into an answer.
        throw;  // the request itself was aborted
    } catch (...) {
        co_return answer(Refusal{500, "wallet task failed"});
    }
    // Drops this coroutine's hold on the password before the rest of the work.
    access.reset();
    if (!*stored) co_return answer(Refusal{400, (*stored).error().message()});

    auto wallet = std::make_shared<const wallet_commands::Wallet>((*stored)->root_key);
    // Read before the write below, which moves the wallet into the record.
    const Hash32 public_key = wallet->root_key().public_key();
    miners::MiningSwitches& switches = *request.state.mining;
    // One write covers the wallet, its public key and the switches, so a reader of the record
    // cannot meet the new wallet with the old key.
    wallet_state->write([&](wallet_commands::WalletRecord& record) {
        record.unlocked = std::move(wallet);
        record.public_key = public_key;
        restore_mining_switches(record.wallet_path, switches);
    });
    const std::optional<adapters::consensus_wallet_store::SecretText>& phrase = (*stored)->recovery_phrase;
    const adapters::consensus_wallet_store::SecretText body =
        wallet_access_json(!existed, public_key, phrase ? &*phrase : nullptr);
    Response response = http_api::json_response(body.str());
    no_store(response);
    // It may hold the recovery phrase.
    response.secret = true;
    co_return response;
}

asio::awaitable<Response> addresses(Request request) {
    auto wallet = http_api::unlocked_wallet(request.state);
    if (!wallet) co_return wallet.error().response();
    Response response = http_api::json_response(co_await wallet_addresses(request.state.node, *wallet));
    no_store(response);
    co_return response;
}

// Runs one search for the request and answers with the found block's hash and height. The gate
// comes as a shared pointer by value: mine_now holds only a reference, and this frame keeps the
// gate alive until the pass is returned.
asio::awaitable<Response> mine_heartbeat(Request request, std::shared_ptr<MineNowGate> gate) {
    auto wallet = http_api::unlocked_wallet(request.state);
    if (!wallet) co_return wallet.error().response();
    MineNowRequest mine;
    mine.node = request.state.node;
    mine.wallet = *wallet;
    // The same count that set_heartbeat_mining stores, read once: a later change does not reach a
    // running search. The miner's enabled flag plays no part.
    mine.workers = request.state.mining->heartbeat_workers.load(std::memory_order_relaxed);
    // Raised when the client goes away or the server drains.
    mine.abandoned = [cancellation = request.cancellation] { return cancellation.raised(); };
    // One signal serves both, so a block found after a drain began is not submitted either.
    mine.client_gone = mine.abandoned;
    const Answer<MinedHeartbeat> mined = co_await mine_now(*gate, std::move(mine));
    if (!mined) co_return answer(mined.error());
    co_return http_api::json_response(R"({"hash":")" + hex(mined->hash) + R"(","height":)" +
                                      std::to_string(mined->height) + "}");
}

}  // namespace

// `/api/wallet` does not go through with_body, because its raw body has to be wiped after
// decoding.
void add_management_routes(http_api::OperatorRoutes& routes) {
    routes.management("/api/wallet", Body::json, access_wallet);
    routes.management("/api/wallet/addresses", Body::none, addresses);
    routes.management("/api/ledger-transactions", Body::json,
                      with_body<LedgerTransactionRequest>([](Request r, LedgerTransactionRequest body)
                                                              -> asio::awaitable<Response> {
                          co_return answer(co_await submit_transaction(ledger_context(r.state), std::move(body)));
                      }));
    routes.management("/api/wallet/swap-key", Body::json,
                      with_body<SwapKeyRequest>([](Request r, SwapKeyRequest body) -> asio::awaitable<Response> {
                          co_return answer(co_await swap_key(ledger_context(r.state), std::move(body)));
                      }));
    routes.management("/api/wallet/htlc", Body::json,
                      with_body<HtlcLockRequest>([](Request r, HtlcLockRequest body) -> asio::awaitable<Response> {
                          co_return answer(co_await lock_htlc(ledger_context(r.state), std::move(body)));
                      }));
    routes.management("/api/wallet/htlc/claim", Body::json,
                      with_body<HtlcSpendRequest>([](Request r, HtlcSpendRequest body) -> asio::awaitable<Response> {
                          // The flag is the only difference from the refund route: true claims,
                          // false refunds.
                          co_return answer(co_await spend_htlc(ledger_context(r.state), std::move(body), true));
                      }));
    routes.management("/api/wallet/htlc/refund", Body::json,
                      with_body<HtlcSpendRequest>([](Request r, HtlcSpendRequest body) -> asio::awaitable<Response> {
                          co_return answer(co_await spend_htlc(ledger_context(r.state), std::move(body), false));
                      }));
    routes.management("/api/mining-tickets", Body::json,
                      with_body<MiningTicketRequest>([](Request r, MiningTicketRequest body)
                                                         -> asio::awaitable<Response> {
                          co_return answer(co_await submit_ticket(ledger_context(r.state), std::move(body)));
                      }));
    routes.management("/api/hash-mining", Body::json,
                      with_body<HeartbeatMiningRequest>([](Request r, HeartbeatMiningRequest body)
                                                            -> asio::awaitable<Response> {
                          co_return answer(co_await set_heartbeat_mining(switch_context(r.state), std::move(body)));
                      }));
    routes.management("/api/ledger-mining", Body::json,
                      with_body<LedgerMiningRequest>([](Request r, LedgerMiningRequest body)
                                                         -> asio::awaitable<Response> {
                          co_return answer(set_ledger_mining(switch_context(r.state), body));
                      }));
    routes.management("/api/peers", Body::json,
                      with_body<PeerChangeRequest>([](Request r, PeerChangeRequest body) -> asio::awaitable<Response> {
                          co_return answer(change_peer(r.state.peer_registry, body));
                      }));
    routes.management("/api/settings/p2p", Body::json,
                      with_body<P2pSettingsRequest>([](Request r, P2pSettingsRequest body)
                                                        -> asio::awaitable<Response> {
                          co_return answer(set_p2p_settings(r.state, body));
                      }));
    routes.management("/api/pool", Body::json,
                      with_body<PoolSettingsRequest>([](Request r, PoolSettingsRequest body)
                                                         -> asio::awaitable<Response> {
                          PoolAccess access{r.state.pool};
                          // A known public key is enough here; the wallet need not be unlocked.
                          const bool wallet_exists = r.state.wallet_state->public_key().has_value();
                          // The running listener's port, not the saved preference, is what the
                          // pool port is compared with.
                          co_return answer(
                              set_pool_settings(access, body, wallet_exists, r.state.p2p_runtime_address.port));
                      }));
    // One gate for this route table, made at registration: a gate per request would never refuse a
    // second search.
    auto gate = std::make_shared<MineNowGate>();
    routes.management("/api/hash-mining/heartbeat", Body::none,
                      [gate](Request r) -> asio::awaitable<Response> { return mine_heartbeat(std::move(r), gate); });
}

void add_peers_route(http_api::OperatorRoutes& routes) {
    routes.read("/api/peers", [](Request r) -> asio::awaitable<Response> {
        co_return http_api::json_response(connected_peers_json(r.state.peer_registry.connected()));
    });
}

// Gives the same view text that a settings change answers with.
void add_pool_status_route(http_api::OperatorRoutes& routes) {
    routes.read("/api/pool", [](Request r) -> asio::awaitable<Response> {
        co_return http_api::json_response(json::to_json(r.state.pool.view()));
    });
}

void add_peer_targets_route(http_api::OperatorRoutes& routes) {
    routes.read("/api/peer-targets", [](Request r) -> asio::awaitable<Response> {
        co_return http_api::json_response(adapters::consensus_network::targets_json(r.state.peer_registry.targets()));
    });
}

void add_ticket_quote_route(http_api::OperatorRoutes& routes) {
    routes.read("/api/mining-ticket-quote", [](Request r) -> asio::awaitable<Response> {
        // Both checks run before the node mutex is requested, so a bad duration never waits for
        // it.
        auto duration = r.query().required_number<std::uint64_t>("duration");
        if (!duration) co_return std::move(duration).error();
        if (auto checked = check_quote_duration(*duration); !checked) co_return answer(checked.error());
        auto node = co_await r.state.node->lock();
        // The wallet state's read lock inside the node mutex, never across a wait.
        const Answer<std::string> quote = r.state.wallet_state->read([&](const wallet_commands::WalletRecord& record) {
            return ticket_quote_json(*node, record.unlocked.get(), *duration);
        });
        // The quote is a finished string, so the node can be released before the answer is built.
        node.unlock();
        co_return answer(quote);
    });
}

void add_htlc_status_route(http_api::OperatorRoutes& routes) {
    // One scan at a time: a second request waits for the first.
    auto scans = std::make_shared<runtime::Mutex<char>>();
    routes.read("/api/htlc/{transaction_id}/{output_index}", [scans](Request r) -> asio::awaitable<Response> {
        // An index is read as an unsigned decimal with an optional leading "+".
        std::string_view index_text = r.param("output_index");
        // "+5" is read as "5"; a lone "+" keeps its sign and is left to the parser.
        if (index_text.size() > 1 && index_text.front() == '+') index_text.remove_prefix(1);
        auto output_index = http_api::parse_unsigned_as<std::uint32_t>(index_text);
        if (!output_index)
            co_return http_api::path_rejection("Cannot parse `output_index` with value `" +
                                               std::string(r.param("output_index")) + "` to a `u32`");
        auto from_height = r.query().number_or<std::uint64_t>("from_height", 0);
        if (!from_height) co_return std::move(from_height).error();
        auto transaction_id = decode_hex_32_or_400(r.param("transaction_id"), "transaction id");
        if (!transaction_id) co_return answer(transaction_id.error());
        // Taken after the checks, so bad requests do not queue; the turn is held until this
        // coroutine ends.
        auto turn = co_await scans->lock();
        const HtlcStatus status = co_await scan_htlc_status(*r.state.node, NodeHtlcAccess{},
                                                            consensus::OutPoint{*transaction_id, *output_index},
                                                            *from_height);
        co_return http_api::json_response(htlc_status_json(status));
    });
}

}  // namespace ozra::app::operator_api
