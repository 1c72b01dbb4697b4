#include "app/network_service/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/consensus_network/consensus_relay.hpp"
#include "adapters/consensus_network/line_io.hpp"
#include "adapters/consensus_network/relay_cut.hpp"
#include "adapters/consensus_p2p/envelope.hpp"
#include "adapters/consensus_peer/sync.hpp"
#include "app/node_tasks/block_reads.hpp"
#include "app/runtime/blocking.hpp"
#include "base/on_exit.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::network_service {

namespace asio = boost::asio;
namespace net = adapters::consensus_network;
namespace p2p = adapters::consensus_p2p;
using consensus_node::Node;

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

namespace {

SharedEnvelope inventory_of(const Hash32& tip) {
    return std::make_shared<const p2p::Envelope>(p2p::Envelope{p2p::Inventory{{tip}}});
}

// The received items the node did not hold as pending, by id (the later of
// two with one id wins), and how to tell that one became pending. Candidates
// sharing a header hash may differ in the transactions they carry: each is
// kept, and only the one pooled as it is goes on.
struct NewItems {
    std::map<Hash32, consensus::Transaction> transactions;
    std::map<Hash32, consensus::TicketTransaction> tickets;
    std::multimap<Hash32, consensus::Sidecar> candidates;

    static NewItems before(const Node& node, const p2p::Envelope& envelope) {
        NewItems items;
        if (const auto* relay = envelope.get_if<p2p::Transactions>()) {
            for (const auto& tx : relay->transactions) {
                const Hash32 id = consensus::transaction_id(tx);
                if (!node.transaction_pool().contains(id)) items.transactions.insert_or_assign(id, tx);
            }
        } else if (const auto* relay = envelope.get_if<p2p::Tickets>()) {
            for (const auto& ticket : relay->tickets) {
                const Hash32 id = ticket.id();
                if (!node.ticket_pool().contains(id)) items.tickets.insert_or_assign(id, ticket);
            }
        } else if (const auto* relay = envelope.get_if<p2p::Candidates>()) {
            for (const auto& candidate : relay->candidates) {
                const Hash32 id = candidate.header.hash();
                if (node.has_pending_candidate(id)) continue;
                const auto [first, last] = items.candidates.equal_range(id);
                if (std::none_of(first, last, [&](const auto& kept) { return kept.second == candidate; }))
                    items.candidates.emplace(id, candidate);
            }
        }
        return items;
    }

    // The pending ones, in id order, cut so that each envelope fits a line.
    std::pair<net::RelayCut, const char*> now_pending(const Node& node) && {
        if (!transactions.empty()) {
            std::vector<consensus::Transaction> kept;
            for (auto& [id, tx] : transactions)
                if (node.transaction_pool().contains(id)) kept.push_back(std::move(tx));
            return {net::cut_transactions(std::move(kept)), "transactions"};
        }
        if (!tickets.empty()) {
            std::vector<consensus::TicketTransaction> kept;
            for (auto& [id, ticket] : tickets)
                if (node.ticket_pool().contains(id)) kept.push_back(std::move(ticket));
            return {net::cut_tickets(std::move(kept)), "tickets"};
        }
        std::vector<consensus::Sidecar> kept;
        for (auto& [id, candidate] : candidates)
            if (node.holds_checked_candidate(candidate)) kept.push_back(std::move(candidate));
        return {net::cut_candidates(std::move(kept)), "candidates"};
    }
};

void publish(RelaySender& relay, const std::vector<SharedEnvelope>& envelopes) {
    for (const SharedEnvelope& envelope : envelopes) net::publish(relay, envelope);
}

asio::awaitable<Status> write_all(DispatchTarget& target, const Replies& replies) {
    for (const p2p::Envelope& reply : replies) {
        Status written = co_await net::write_envelope(target.socket, reply, target.context.timings.write_piece);
        if (!written) co_return written;
    }
    co_return Status{};
}

// Notes the best block the envelope tells of in the peer's session record.
asio::awaitable<void> observe(DispatchTarget& target, const p2p::Envelope& envelope) {
    net::PeerRegistry& registry = target.context.registry;
    if (const auto* inventory = envelope.get_if<p2p::Inventory>()) {
        std::optional<std::pair<std::uint64_t, Hash32>> best;
        {
            auto node = co_await target.context.node->lock();
            for (const Hash32& hash : inventory->block_hashes) {
                const auto* block = node->chain().indexed(hash);
                if (block && (!best || block->height >= best->first)) best.emplace(block->height, hash);
            }
        }
        if (best) registry.observe_block(target.session_key, best->first, best->second);
    } else if (const auto* blocks = envelope.get_if<p2p::Blocks>(); blocks && !blocks->blocks.empty()) {
        const consensus::HeartbeatBlock* best = nullptr;
        for (const auto& block : blocks->blocks)
            if (!best || block.header.height >= best->header.height) best = &block;
        registry.observe_block(target.session_key, best->header.height, best->header.hash());
    } else if (const auto* compact = envelope.get_if<p2p::CompactBlock>()) {
        registry.observe_block(target.session_key, compact->header.height, compact->header.hash());
    }
}

// Verdicts on the received items that pass the admission's checks before its
// signature work, reached on the blocking pool against a snapshot of the tip:
// a flood of bad signatures costs the node mutex no verification. A
// candidate's transactions, pooled with it when it is taken, are checked too.
struct Verdicts {
    std::vector<consensus_node::TransactionVerdict> transactions;
    std::vector<consensus_node::TicketVerdict> tickets;
    std::vector<consensus_node::CandidateVerdict> candidates;

    void offer_to(Node& node) && {
        for (auto& verdict : transactions) node.offer_verdict(std::move(verdict));
        for (auto& verdict : tickets) node.offer_verdict(std::move(verdict));
        for (auto& verdict : candidates) node.offer_verdict(std::move(verdict));
    }
};

struct ToCheck {
    std::vector<consensus::Transaction> transactions;
    std::vector<consensus::TicketTransaction> tickets;
    std::vector<consensus::Sidecar> candidates;

    static ToCheck of(const Node& node, const p2p::Envelope& envelope) {
        ToCheck out;
        const auto take_transaction = [&](const consensus::Transaction& tx) {
            if (node.precheck_transaction(tx)) out.transactions.push_back(tx);
        };
        if (const auto* relay = envelope.get_if<p2p::Transactions>()) {
            for (const auto& tx : relay->transactions) take_transaction(tx);
        } else if (const auto* relay = envelope.get_if<p2p::Tickets>()) {
            for (const auto& ticket : relay->tickets)
                if (node.precheck_ticket(ticket)) out.tickets.push_back(ticket);
        } else if (const auto* relay = envelope.get_if<p2p::Candidates>()) {
            for (const auto& candidate : relay->candidates) {
                if (node.holds_checked_candidate(candidate)) continue;
                out.candidates.push_back(candidate);
                for (const auto& tx : candidate.transactions) take_transaction(tx);
            }
        }
        return out;
    }
    bool empty() const { return transactions.empty() && tickets.empty() && candidates.empty(); }

    Verdicts check(const consensus_node::TipSnapshot& snapshot) const {
        Verdicts out;
        out.transactions.reserve(transactions.size());
        for (const auto& tx : transactions) out.transactions.push_back(consensus_node::check_against(snapshot, tx));
        out.tickets.reserve(tickets.size());
        for (const auto& ticket : tickets) out.tickets.push_back(consensus_node::check_against(snapshot, ticket));
        if (candidates.empty()) return out;
        consensus_node::TipSnapshot tip = snapshot;
        consensus_node::fill_next_winners(tip);
        out.candidates.reserve(candidates.size());
        for (const auto& candidate : candidates) out.candidates.push_back(consensus_node::check_against(tip, candidate));
        return out;
    }
};

asio::awaitable<Verdicts> verify_outside(node_tasks::SharedNode node, const p2p::Envelope& envelope) {
    std::shared_ptr<const ToCheck> work;
    consensus_node::TipSnapshot tip;
    {
        auto held = co_await node->lock();
        work = std::make_shared<const ToCheck>(ToCheck::of(*held, envelope));
        if (work->empty()) co_return Verdicts{};
        tip = held->tip_snapshot();
    }
    auto job = [work, tip = std::move(tip)] { return work->check(tip); };
    try {
        co_return co_await runtime::run_blocking(std::move(job));
    } catch (const runtime::BlockingJobDropped&) {
        // The admission then runs the full checks itself.
        co_return Verdicts{};
    }
}

// A received block range on its way into the node, shared by the connection
// task and the blocking pool: the job may outlive an aborted task.
struct RangeImport {
    std::vector<consensus::HeartbeatBlock> blocks;
    std::size_t next = 0;                 // the first block not yet handed to the session
    std::optional<Hash32> tip_before;     // read under the first hold
    Hash32 tip_after{};                   // read under the last hold
    Replies replies;                      // of the last block that was taken
    std::optional<Error> error;
    runtime::BlockingStop abandoned;      // the task was aborted: take no further block
    // The state the next block extends, copied under a hold for check_ahead.
    std::optional<consensus::ConsensusState> ahead_base;
    // The blocks from `checked_from` on that check_ahead found to pass every
    // check, in order; blocks below `checked_end` are not checked ahead again.
    std::vector<consensus::CheckedBlock> checked;
    std::size_t checked_from = 0;
    std::size_t checked_end = 0;

    bool done() const { return error || next >= blocks.size(); }
};

// Import jobs that may block a pool thread waiting for the node mutex at one
// time; further ones hand the wait back to their task, so that the pool
// always has threads for the holder's own blocking work.
constexpr std::size_t BLOCKED_IMPORTS = 8;

using NodeGuard = runtime::MutexGuard<Node>;

// A block's post-state root walks the whole state, and the states of a run
// of blocks can be walked at once once their transitions are done. When the
// next block of a range extends a live state and has no checked state yet,
// that state is copied under the hold (note_ahead_base), and with the hold
// released the run of blocks from it, the rest of the range, is checked with
// a thread for each block (check_ahead): one walk's time for the range where
// there are as many cores, and no hold walks the state at all. Each block then
// takes its check when its own hold submits it. The chain decides as before,
// checking a block again should the check not be that block's on its parent's
// state; a block that fails is not checked ahead and fails in its own hold,
// with its own error.
void note_ahead_base(RangeImport& range, const Node& node) {
    if (range.next >= range.blocks.size() || range.next < range.checked_end) return;
    const consensus::HeartbeatBlock& first = range.blocks[range.next];
    if (!first.header.parent || node.chain().block(first.header.hash())) return;
    if (const consensus::ConsensusState* parent = node.chain().live_state(*first.header.parent)) {
        range.ahead_base = *parent;
    }
}

void check_ahead(RangeImport& range) {
    if (!range.ahead_base) return;
    // A range holds at most MAX_BLOCKS blocks. A thread for each, even past
    // the cores, ends the walks together instead of in rounds of the cores.
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t count = std::min(range.blocks.size() - range.next, std::max(cores, p2p::MAX_BLOCKS));
    range.checked = consensus::check_block_run(
        *range.ahead_base, std::span<const consensus::HeartbeatBlock>(range.blocks).subspan(range.next, count),
        unix_now(), count);
    range.ahead_base.reset();
    range.checked_from = range.next;
    range.checked_end = range.next + count;
}

// One block (or, for an empty range, the empty envelope) through the session
// under the hold `guard` gives, released before this returns.
void import_one(RangeImport& range, NodeGuard guard, PeerSession& session) {
    guard->attribute_news_to_peer();
    if (range.next >= range.checked_from && range.next - range.checked_from < range.checked.size()) {
        guard->offer_checked_block(std::move(range.checked[range.next - range.checked_from]));
    }
    p2p::Blocks one;
    if (range.next < range.blocks.size()) one.blocks.push_back(std::move(range.blocks[range.next++]));
    auto handled = session.handle(*guard, p2p::Envelope{std::move(one)}, unix_now());
    guard->drop_checked_block();
    range.tip_after = guard->chain().tip().block_hash;
    if (handled) {
        range.replies = std::move(*handled);
    } else {
        range.error = std::move(handled).error();
    }
}

// Imports blocks of the range on the blocking pool, each under a hold of its
// own, starting with the hold `first` that the task took. Before a block that
// was not checked ahead, the job checks it and those after it with the mutex
// free (check_ahead) when it may, and queues for the mutex on its pool thread,
// in arrival order with the waiting tasks, so a waiting task gets the mutex
// after at most one block, and a range costs one hand-off to the pool and one
// back instead of a round trip through the task for every block that found the
// mutex taken. The wait is bounded by the holder's own work; an aborted task
// ends it at once.
asio::awaitable<runtime::StartedJob<void>> start_import(std::shared_ptr<RangeImport> range,
                                                        std::shared_ptr<PeerSession> session,
                                                        node_tasks::SharedNode node, NodeGuard first) {
    auto job = [range, session, node, guard = std::move(first)]() mutable {
        std::optional<NodeGuard> held(std::move(guard));
        const auto relock = [&] {
            held.reset();
            if (range->abandoned.requested()) return false;
            held = node->lock_blocking(range->abandoned, BLOCKED_IMPORTS);
            return held && !range->abandoned.requested();
        };
        for (;;) {
            if (!range->tip_before) range->tip_before = (*held)->chain().tip().block_hash;
            note_ahead_base(*range, **held);
            if (range->ahead_base) {
                held.reset();
                check_ahead(*range);
                if (!relock()) return;
            }
            import_one(*range, std::move(*held), *session);
            if (range->done() || !relock()) return;
        }
    };
    co_return co_await runtime::start_blocking(std::move(job));
}

// Takes a received block range into the node, each block under its own hold (see
// start_import). A range that extends the tip gets its follow-up request
// before it is stored: named under the first hold and written while the pool
// takes the first blocks, so that the peer's answer travels meanwhile. That
// request stands for the reply, which does not go out again. Should the
// import end elsewhere (another peer moved the tip, a block waits), it still
// asks for what follows the range's last block, as the reply would. Should
// its write fail, the range is still imported, and the failure ends the
// connection afterwards, as a failed reply did.
asio::awaitable<Status> dispatch_blocks(DispatchTarget& target, std::vector<consensus::HeartbeatBlock> blocks) {
    const node_tasks::SharedNode& node = target.context.node;
    auto range = std::make_shared<RangeImport>();
    range->blocks = std::move(blocks);
    std::optional<Status> written_early;
    {
        // The stop is requested when the task leaves the import early: aborted
        // while it waits, or its frame destroyed with the runtime.
        bool finished = false;
        const OnExit leaving([&range, &finished] {
            if (!finished) range->abandoned.request();
        });
        NodeGuard first = co_await node->lock();
        const std::optional<p2p::Envelope> early = target.session->request_after(*first, range->blocks);
        auto starting = start_import(range, target.session, node, std::move(first));
        runtime::StartedJob<void> started = co_await std::move(starting);
        if (early) written_early = co_await net::write_envelope(target.socket, *early, target.context.timings.write_piece);
        co_await started.result();
        while (!range->done()) {
            NodeGuard next = co_await node->lock();
            auto restarting = start_import(range, target.session, node, std::move(next));
            runtime::StartedJob<void> step = co_await std::move(restarting);
            co_await step.result();
        }
        finished = true;
    }
    target.context.registry.update_syncing(target.session_key, target.session->syncing);
    std::vector<SharedEnvelope> relay;
    if (range->tip_after != *range->tip_before) relay.push_back(inventory_of(range->tip_after));
    if (target.activity) target.activity->record_relayed(relay);
    publish(target.context.relay, relay);
    if (range->error) co_return Unexpected<Error>{std::move(*range->error)};
    if (written_early) co_return std::move(*written_early);
    co_return co_await write_all(target, range->replies);
}

// The answer to a GetBlocks: the blocks named under the mutex, then read
// (from the store, on the blocking pool, for those the chain let go) and
// their line encoded outside it, with each block encoded once (the cut to the
// wire limit measures the same text that is sent).
asio::awaitable<Status> answer_blocks(DispatchTarget& target, const p2p::GetBlocks& request) {
    node_tasks::PlacedBlocks placed;
    {
        auto node = co_await target.context.node->lock();
        auto hashes = target.session->answer_hashes(*node, request);
        if (!hashes) co_return Unexpected<Error>{std::move(hashes).error()};
        placed = node_tasks::place_blocks(node->chain(), *hashes);
    }
    auto reading = node_tasks::read_blocks(std::move(placed));
    const std::vector<consensus::BlockRef> read = co_await std::move(reading);
    std::vector<consensus::HeartbeatBlock> blocks;
    blocks.reserve(read.size());
    for (const consensus::BlockRef& block : read) blocks.push_back(*block);
    auto line = adapters::consensus_peer::block_batch_line(blocks);
    if (!line) co_return Unexpected<Error>{std::move(line).error()};
    co_return co_await net::write_line(target.socket, *line, target.context.timings.write_piece);
}

}  // namespace

asio::awaitable<Status> dispatch_envelope(DispatchTarget target, p2p::Envelope envelope) {
    co_await observe(target, envelope);
    if (auto* blocks = std::get_if<p2p::Blocks>(&envelope.payload)) {
        auto dispatching = dispatch_blocks(target, std::move(blocks->blocks));
        co_return co_await std::move(dispatching);
    }
    if (const auto* request = envelope.get_if<p2p::GetBlocks>()) {
        auto answering = answer_blocks(target, *request);
        co_return co_await std::move(answering);
    }

    const bool carries_items = envelope.get_if<p2p::Transactions>() || envelope.get_if<p2p::Tickets>() ||
                               envelope.get_if<p2p::Candidates>();
    Verdicts verdicts;
    if (carries_items) {
        auto verifying = verify_outside(target.context.node, envelope);
        verdicts = co_await std::move(verifying);
    }
    std::vector<SharedEnvelope> relay;
    net::RelayCut items;
    const char* kind = nullptr;
    Replies replies;
    {
        auto node = co_await target.context.node->lock();
        node->attribute_news_to_peer();
        std::move(verdicts).offer_to(*node);
        const Hash32 tip_before = node->chain().tip().block_hash;
        NewItems fresh = NewItems::before(*node, envelope);
        auto handled = target.session->handle(*node, std::move(envelope), unix_now());
        if (!handled) co_return Unexpected<Error>{std::move(handled).error()};
        replies = std::move(*handled);
        const Hash32 tip_after = node->chain().tip().block_hash;
        if (tip_after != tip_before) relay.push_back(inventory_of(tip_after));
        if (carries_items) {
            auto [cut, cut_kind] = std::move(fresh).now_pending(*node);
            items = std::move(cut);
            kind = cut_kind;
            relay.insert(relay.end(), items.envelopes.begin(), items.envelopes.end());
        }
    }
    if (target.activity) target.activity->record_relayed(relay);
    if (Status written = co_await write_all(target, replies); !written) co_return written;
    if (kind) {
        if (auto line = net::dropped_items_line(kind, items.dropped)) print_error_line(*line);
    }
    publish(target.context.relay, relay);
    co_return Status{};
}

}  // namespace ozra::app::network_service
