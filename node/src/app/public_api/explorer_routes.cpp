/*
 * Serves Heartbeat rows, metric series and single pending mempool items as JSON. The two row
 * handlers parse their query numbers, limit the row count and pass on text that the store read
 * delivers already encoded, with rows_answer turning failures into a 500. mempool_item reads the
 * node instead: it builds a view under the node mutex, unlocks, and only then writes JSON.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "adapters/consensus_http/explorer_records/hex_decode.hpp"
#include "adapters/consensus_ui_store/records_json.hpp"
#include "app/explorer/store_reads.hpp"
#include "app/http_api/api_error.hpp"
#include "app/public_api/explorer_limits.hpp"
#include "app/public_api/handlers.hpp"
#include "json/record.hpp"

namespace ozra::app::public_api {

namespace {

namespace views = adapters::consensus_http::explorer_records;
using adapters::consensus_ui_store::ConsensusUiStore;
using http_api::api_error;

// The store's failures are answered in plain text with their whole chain.
Response rows_answer(const explorer::StoreRead<std::shared_ptr<const std::string>>& read,
                     std::string_view task_failure) {
    // The outer failure is that of the read task and gets the caller's prefix; the inner one is
    // the store's own.
    if (!read) return http_api::plain_text(500, std::string(task_failure) + ": " + read.error().message);
    if (!*read) return http_api::plain_text(500, read->error().chain());
    // The stars open the task result, the store result and the shared pointer in turn. The text is
    // const and may have other holders, so it cannot be moved out.
    return http_api::json_response(***read);
}

}  // namespace

// A named namespace rather than a file-local one, so that this file's record
// and another file's of the same program never meet as overloads.
namespace pending_ticket_form {

// The ticket form of a pending ticket: the ticket view without `fee_recipient`.
struct PendingTicketView {
    // mempool_item fills this struct by position, so the order of the members must match its
    // initializer. Swapping two members of the same type would still compile and put values under
    // the wrong names.
    std::string id;
    std::uint16_t version = 0;
    std::uint64_t budget = 0;
    std::uint64_t duration = 0;
    std::uint64_t lifecycle_heartbeats = 0;
    std::optional<std::uint64_t> fee;
    std::string mining_public_key;
    std::string lottery_seed;
    std::vector<views::BlockInputView> inputs;
    std::optional<views::BlockOutputView> change;
};

// The pointer is never read; its type alone selects this overload. The record is built on the
// first call and shared by later ones.
const json::Record<PendingTicketView>& json_record(const PendingTicketView*) {
    static const json::Record<PendingTicketView> record(
        "PendingTicketView", {json::field<&PendingTicketView::id>("id"),
                              json::field<&PendingTicketView::version>("version"),
                              json::field<&PendingTicketView::budget>("budget"),
                              json::field<&PendingTicketView::duration>("duration"),
                              json::field<&PendingTicketView::lifecycle_heartbeats>("lifecycle_heartbeats"),
                              json::field<&PendingTicketView::fee>("fee", json::Presence::Optional),
                              json::field<&PendingTicketView::mining_public_key>("mining_public_key"),
                              json::field<&PendingTicketView::lottery_seed>("lottery_seed"),
                              json::field<&PendingTicketView::inputs>("inputs"),
                              json::field<&PendingTicketView::change>("change", json::Presence::Optional)});
    return record;
}

}  // namespace pending_ticket_form

using pending_ticket_form::PendingTicketView;

boost::asio::awaitable<Response> heartbeats(Request request) {
    const auto query = request.query();
    auto limit = query.number<std::uint64_t>("limit");
    // A value that does not parse brings its own answer, while an absent one is no error and stays
    // an empty optional.
    if (!limit) co_return std::move(limit.error());
    auto before = query.number<std::uint64_t>("before_height");
    if (!before) co_return std::move(before.error());
    // The page size is clamped, so a limit of 500 reads 200 rows at most and a limit of 0 is taken
    // as 1. The height is passed on as given, or empty.
    auto rows = co_await explorer::read_heartbeats_json(ConsensusUiStore(request.state.ui_store_path), *before,
                                                   heartbeat_page_size(*limit));
    co_return rows_answer(rows, "screen-data query task failed");
}

boost::asio::awaitable<Response> metrics(Request request) {
    auto limit = request.query().number<std::uint64_t>("limit");
    if (!limit) co_return std::move(limit.error());
    // A limit of 5000 becomes 1000, and an absent one stays absent.
    auto rows = co_await explorer::read_metrics_json(ConsensusUiStore(request.state.ui_store_path), metrics_limit(*limit));
    co_return rows_answer(rows, "metrics query task failed");
}

boost::asio::awaitable<Response> mempool_item(Request request) {
    auto id = views::decode_hex_32(request.param("id"), "mempool item id");
    if (!id) co_return api_error(400, id.error().message()).response();

    auto node = co_await request.state.node->lock();
    // A reference into the node, valid only while the mutex is held; the same goes for the pool
    // iterators below.
    const consensus::ConsensusState& tip = node->tip_state();
    if (const auto tx = node->transaction_pool().find(*id); tx != node->transaction_pool().end()) {
        // Built before the unlock because it reads both the pool entry and the tip state.
        auto view = views::transaction_view(tx->second, &tip);
        node.unlock();
        co_return http_api::json_response(json::to_json(view));
    }
    // Tickets are searched only when no pending transaction has the id.
    if (const auto ticket = node->ticket_pool().find(*id); ticket != node->ticket_pool().end()) {
        const consensus::TicketTransaction& pending = ticket->second;
        views::TicketViewParts parts = views::ticket_view_parts(pending, &tip);
        // The fifth value, lifecycle_heartbeats, is the duration plus 9, so a duration of 100 is
        // shown as 109. The strings and lists are moved out of parts, which is not used again.
        PendingTicketView view{std::move(parts.id), pending.version, pending.budget, pending.duration,
                               pending.duration + 9, parts.fee, std::move(parts.mining_public_key),
                               std::move(parts.lottery_seed), std::move(parts.inputs), std::move(parts.change)};
        node.unlock();
        co_return http_api::json_response(json::to_json(view));
    }
    node.unlock();
    co_return api_error(404, "not in the mempool").response();
}

}  // namespace ozra::app::public_api
