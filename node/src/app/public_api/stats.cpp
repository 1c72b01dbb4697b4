/*
 * Answers the public statistics request from two sources: the mining leaderboards of the
 * screen-data store and the node's tip. The leaderboards are read before the node is locked; under
 * the lock the handler either finds a finished answer in the memo or copies the figures into a
 * StatsData. The JSON is written after the lock is released and then kept for later requests. The
 * memo is shared by all requests and has a mutex of its own.
 */
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/consensus_ui_store/records_json.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "app/explorer/status_view.hpp"
#include "app/explorer/view_json.hpp"
#include "app/explorer/view_records.hpp"
#include "app/http_api/api_error.hpp"
#include "app/public_api/handlers.hpp"
#include "app/public_api/ticket_ranking.hpp"
#include "app/public_api/wallet_views.hpp"
#include "app/explorer/store_reads.hpp"
#include "base/hex.hpp"
#include "base/line_writer.hpp"
#include "consensus/network.hpp"
#include "json/writer.hpp"

namespace ozra::app::public_api {

namespace {

using adapters::consensus_ui_store::ConsensusUiStore;
using adapters::consensus_ui_store::UiLeaderboards;

using explorer::APP_VERSION;

// The store's errors begin with "opening UI database" and the file's path, in
// the data directory under the user's home: they go to standard error only.
constexpr std::string_view STATS_UNAVAILABLE = "network statistics are temporarily unavailable";

// Filled under the node's lock and read after it. It holds values of its own and no reference into
// the node, which may change as soon as the lock is gone.
struct StatsData {
    ChainHeader tip;
    std::uint64_t minted = 0;
    std::uint64_t utxos = 0;
    std::uint64_t holders = 0;
    std::uint64_t tracked_tickets = 0;
    std::vector<explorer::PublicBalanceRank> balances;
    TicketTotals tickets;
};

std::string stats_json(const StatsData& data, explorer::PublicStatsWindow window, const UiLeaderboards& mining) {
    const consensus::ChainParams& network = consensus::chain_params();
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("network");
    w.string(network.network_id);
    w.key("network_name");
    w.string(network.display_name);
    w.key("app_version");
    w.string(APP_VERSION);
    w.key("heartbeat_height");
    w.unsigned_integer(data.tip.heartbeat_height);
    w.key("tip_hash");
    w.string(hex(data.tip.tip_hash));
    w.key("tip_timestamp");
    w.unsigned_integer(data.tip.tip_timestamp);
    w.key("ledger_blocks");
    w.unsigned_integer(data.tip.ledger_blocks);
    w.key("minted");
    w.unsigned_integer(data.minted);
    w.key("utxos");
    w.unsigned_integer(data.utxos);
    w.key("holders");
    w.unsigned_integer(data.holders);
    w.key("tracked_tickets");
    w.unsigned_integer(data.tracked_tickets);
    w.key("active_tickets");
    w.unsigned_integer(data.tickets.active_tickets);
    w.key("active_ticket_weight");
    w.unsigned_integer(data.tickets.active_ticket_weight);
    w.key("locked_budget");
    w.unsigned_integer(data.tickets.locked_budget);
    w.key("window");
    w.string(explorer::window_text(window));
    w.key("mining");
    json::write(w, mining);
    w.key("balances");
    json::write(w, data.balances);
    w.key("tickets");
    json::write(w, data.tickets.ranks);
    w.end_object();
    return out;
}

// The last answer of each window with what it was made from. The same tip
// and the same leaderboards answer make the same text, so a busy explorer
// ranks the tickets and writes the answer once per change, not per request.
class StatsMemo {
public:
    // Leaderboards are compared by pointer, not by content: an equal answer in a new object is a
    // miss and only costs a rebuild. On a miss the result is null and the caller builds the text.
    std::shared_ptr<const std::string> find(explorer::PublicStatsWindow window, const Hash32& tip,
                                            const std::shared_ptr<const UiLeaderboards>& mining) {
        std::lock_guard lock(guard_);
        const auto& kept = slots_[slot(window)];
        if (!kept || kept->tip != tip || kept->mining != mining) return nullptr;
        // The caller gets a share of the text, so it stays valid when another request replaces the
        // slot.
        return kept->body;
    }
    // Overwrites whatever the window's slot held. When two requests miss together both build the
    // text and the later call stays, which is harmless because find compares the tip and the
    // leaderboards again.
    void keep(explorer::PublicStatsWindow window, const Hash32& tip, std::shared_ptr<const UiLeaderboards> mining,
              std::shared_ptr<const std::string> body) {
        std::lock_guard lock(guard_);
        slots_[slot(window)] = Kept{tip, std::move(mining), std::move(body)};
    }

private:
    struct Kept {
        Hash32 tip;
        // Held, so that its address is not reused by another answer.
        std::shared_ptr<const UiLeaderboards> mining;
        std::shared_ptr<const std::string> body;
    };
    // The enum's value is the index into slots_, so the window values must stay within 0 to 3; a
    // fifth window needs a larger array.
    static std::size_t slot(explorer::PublicStatsWindow window) { return static_cast<std::size_t>(window); }
    std::mutex guard_;
    std::array<std::optional<Kept>, 4> slots_;
};

// Made on the first call, which the language guards against concurrent callers, and never deleted,
// so no destructor runs at process exit while a request may still use it.
StatsMemo& stats_memo() {
    static StatsMemo* made = new StatsMemo();
    return *made;
}

// The query key `window`: day when absent.
Result<explorer::PublicStatsWindow, Response> stats_window(const http_api::QueryReader& query) {
    // Two layers: the outer result fails when the reader refuses the query and carries the
    // finished response, while the inner optional is empty when the key is absent. Only a text
    // that is present gets parsed.
    auto text = query.text("window");
    if (!text) return Unexpected<Response>{std::move(text.error())};
    if (!*text) return explorer::DEFAULT_STATS_WINDOW;
    auto window = explorer::parse_stats_window(**text);
    if (!window) return Unexpected<Response>{http_api::query_rejection("window: " + window.error())};
    return *window;
}

Response unavailable(const std::string& cause) {
    print_error_line("reading network statistics failed: " + cause);
    return http_api::api_error(500, std::string(STATS_UNAVAILABLE)).response();
}

}  // namespace

// The window is settled first, so a bad query costs neither a store read nor the node's lock.
boost::asio::awaitable<Response> public_stats(Request request) {
    auto window = stats_window(request.query());
    if (!window) co_return std::move(window.error());

    auto leaderboards = co_await explorer::read_leaderboards(ConsensusUiStore(request.state.ui_store_path), *window);
    // The outer result tells whether the query task ran, the inner one whether the store answered.
    // Both give the client the same text and differ only in the line on standard error.
    if (!leaderboards) co_return unavailable("screen-data query task failed: " + leaderboards.error().message);
    if (!*leaderboards) co_return unavailable(leaderboards->error().chain());

    // A reference into leaderboards, which stays in the coroutine's frame until the end, so it
    // holds across the co_await below.
    const std::shared_ptr<const UiLeaderboards>& mining = **leaderboards;
    StatsData data;
    Hash32 tip_hash{};
    {
        auto node = co_await request.state.node->lock();
        const consensus::ConsensusState& tip = node->tip_state();
        data.tip = chain_header(tip);
        // The memo's mutex is taken here inside the node's lock. Code that holds the memo's mutex
        // must therefore never wait for the node, or the two could deadlock.
        if (auto kept = stats_memo().find(*window, tip.block_hash, mining)) {
            node.unlock();
            co_return http_api::json_response(*kept);
        }
        // Copied because the tip reference may not be used after the lock. The tip can move before
        // the text is kept, and the text must be filed under the tip it was made from.
        tip_hash = tip.block_hash;
        data.minted = tip.minted;
        data.utxos = tip.utxos.size();
        data.tracked_tickets = tip.tracked_tickets.size();
        const auto& balances = node->top_balances();
        // Counts all owners, while the loop below copies at most STATS_LIST_LENGTH rows.
        data.holders = balances.owner_count;
        for (std::size_t i = 0; i < balances.top.size() && i < STATS_LIST_LENGTH; ++i) {
            const auto& row = balances.top[i];
            data.balances.push_back(explorer::PublicBalanceRank{hex(row.address), row.balance, row.outputs});
        }
        auto tickets = rank_tickets(tip);
        if (!tickets) {
            node.unlock();
            co_return http_api::api_error(500, tickets.error().message()).response();
        }
        data.tickets = std::move(*tickets);
    }
    auto body = std::make_shared<const std::string>(stats_json(data, *window, *mining));
    stats_memo().keep(*window, tip_hash, mining, body);
    co_return http_api::json_response(*body);
}

}  // namespace ozra::app::public_api
