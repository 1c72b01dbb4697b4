/*
 * Answers requests for one block by its hash, either with its detail or with its reward breakdown.
 * Each handler decodes the hash and asks the explorer store first. The two operator handlers fall
 * back to the node through find_block when the store has no row, while public_block_rewards
 * answers from the store alone. On the fallback path the node mutex stays held from find_block
 * until the view is built, because the parent state belongs to the chain, and it is released
 * before any JSON is written.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "adapters/consensus_http/explorer_records/hex_decode.hpp"
#include "app/explorer/projected_reads.hpp"
#include "app/explorer/store_reads.hpp"
#include "app/explorer/view_json.hpp"
#include "app/http_api/api_error.hpp"
#include "app/node_tasks/block_reads.hpp"
#include "app/public_api/handlers.hpp"
#include "app/runtime/mutex.hpp"
#include "base/hex.hpp"
#include "base/line_writer.hpp"
#include "consensus/hashing.hpp"
#include "json/record.hpp"

namespace ozra::app::public_api {

namespace {

namespace views = adapters::consensus_http::explorer_records;
using adapters::consensus_ui_store::ConsensusUiStore;
using http_api::api_error;

constexpr std::string_view UNKNOWN_BLOCK = "unknown Heartbeat block";

// A block of the node's index with the state its parent left, when the chain
// still holds that state in memory; an archived state is never replayed here.
struct IndexedBlock {
    // Null when the chain has no place for the hash or the store read gave nothing back; the
    // handlers turn that into a 404.
    consensus::BlockRef block;
    // Points into the chain's map of retained states, so it may be used only while the guard
    // returned beside it is held. Also null for a block without a parent.
    const consensus::ConsensusState* parent_state = nullptr;
};

using NodeGuard = runtime::MutexGuard<consensus_node::Node>;

// The block of that hash under the node mutex, which the returned guard
// holds. A block the chain let go is read back from its store first, on the
// blocking pool and without the mutex; its parent's state is looked up once
// the mutex is held again.
boost::asio::awaitable<std::pair<NodeGuard, IndexedBlock>> find_block(const node_tasks::SharedNode& node,
                                                                      const Hash32& hash) {
    NodeGuard guard = co_await node->lock();
    IndexedBlock found;
    std::optional<consensus::BlockPlace> place = guard->chain().place(hash);
    if (place && !place->body) {
        // Everything the read needs is gathered before the unlock, so the chain is not touched
        // again until the mutex is back.
        node_tasks::PlacedBlocks placed{{std::move(*place)}, guard->chain().stored_blocks()};
        guard.unlock();
        auto reading = node_tasks::read_blocks(std::move(placed));
        std::vector<consensus::BlockRef> read = co_await std::move(reading);
        // The chain may have changed during the read. A state pointer taken before the unlock
        // could dangle by now, hence the lookup below comes after this line.
        guard = co_await node->lock();
        if (!read.empty()) found.block = std::move(read.front());
    } else if (place) {
        found.block = std::move(place->body);
    }
    if (found.block != nullptr && found.block->header.parent) {
        const auto& states = guard->chain().retained_states();
        const auto state = states.find(*found.block->header.parent);
        if (state != states.end()) found.parent_state = &state->second;
    }
    // Moving the guard into the pair keeps the mutex locked across the return, so the caller
    // decides when to unlock.
    co_return std::pair<NodeGuard, IndexedBlock>(std::move(guard), std::move(found));
}

Response rewards_answer(const explorer::BlockRewardBreakdownView& view) {
    return http_api::json_response(json::to_json(view));
}

}  // namespace

boost::asio::awaitable<Response> block_detail(Request request) {
    auto hash = views::decode_hex_32(request.param("block_hash"), "block hash");
    if (!hash) co_return api_error(400, hash.error().message()).response();

    // The result has three layers: the outcome of the read task, the outcome of the store inside
    // it, and an optional text that is empty when the store has no such block. Both kinds of
    // failure are only logged, so the request still goes on to the node.
    auto stored = co_await explorer::read_block_detail(ConsensusUiStore(request.state.ui_store_path), hex(*hash));
    if (!stored) {
        print_error_line("reading block detail failed: " + stored.error().message);
    } else if (!*stored) {
        print_error_line("reading block detail failed: " + stored->error().chain());
    } else if (**stored) {
        // The stored text goes out as the store holds it.
        co_return http_api::json_response(std::move(***stored));
    }

    auto finding = find_block(request.state.node, *hash);
    auto held = co_await std::move(finding);
    NodeGuard& node = held.first;
    const IndexedBlock& found = held.second;
    if (found.block == nullptr) {
        node.unlock();
        co_return api_error(404, std::string(UNKNOWN_BLOCK)).response();
    }
    auto view = views::block_detail_view(*found.block, found.parent_state);
    // The view is finished, so neither the block nor the parent state is needed from here on.
    node.unlock();
    if (!view) co_return api_error(500, view.error().to_string()).response();
    co_return http_api::json_response(views::block_detail_json(*view));
}

boost::asio::awaitable<Response> block_rewards(Request request) {
    auto hash = views::decode_hex_32(request.param("block_hash"), "block hash");
    if (!hash) co_return api_error(400, hash.error().message()).response();

    auto stored = co_await explorer::projected_rewards(ConsensusUiStore(request.state.ui_store_path), *hash);
    // Unlike in block_detail, a failed store read ends the request with a 500; only an empty
    // result goes on to the node.
    if (!stored) co_return api_error(500, stored.error()).response();
    if (*stored) co_return rewards_answer(**stored);

    auto finding = find_block(request.state.node, *hash);
    auto held = co_await std::move(finding);
    NodeGuard& node = held.first;
    const IndexedBlock& found = held.second;
    if (found.block == nullptr) {
        node.unlock();
        co_return api_error(404, std::string(UNKNOWN_BLOCK)).response();
    }
    auto view = views::block_detail_view(*found.block, found.parent_state);
    if (!view) {
        node.unlock();
        co_return api_error(500, view.error().to_string()).response();
    }
    std::optional<std::string> ledger_owner;
    // The ledger owner is the address of the mining key of the ticket that the block's sidecar
    // names, as the parent's state tracks it. It stays empty when that state is not retained, the
    // block has no sidecar or the ticket is not tracked there.
    if (found.parent_state != nullptr && found.block->sidecar) {
        const auto* ticket = found.parent_state->tracked_tickets.find(found.block->sidecar->header.ticket_id);
        if (ticket != nullptr) ledger_owner = hex(consensus::key_address(ticket->mining_public_key));
    }
    // Copied while the mutex is held, so that reward_breakdown can run after the unlock without
    // reading chain data.
    const std::optional<Hash32> parent = found.block->header.parent;
    const Hash32 miner = found.block->header.miner_public_key;
    node.unlock();
    // A pure function of what was read under the lock.
    auto breakdown = explorer::reward_breakdown(*view, parent, miner, ledger_owner);
    if (!breakdown) co_return api_error(500, breakdown.error().message()).response();
    co_return rewards_answer(*breakdown);
}

boost::asio::awaitable<Response> public_block_rewards(Request request) {
    auto hash = views::decode_hex_32(request.param("block_hash"), "block hash");
    if (!hash) co_return api_error(400, hash.error().message()).response();
    auto stored = co_await explorer::projected_rewards(ConsensusUiStore(request.state.ui_store_path), *hash);
    if (!stored) co_return api_error(500, stored.error()).response();
    // There is no fallback here: a block the store has not indexed gets a 404 even if the chain
    // holds it, and a public request never takes the node mutex.
    if (!*stored) co_return api_error(404, "unknown or not yet indexed Heartbeat").response();
    co_return rewards_answer(**stored);
}

}  // namespace ozra::app::public_api
