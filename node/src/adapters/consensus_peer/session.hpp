/*
 * An envelope enters through handle(), which checks its shape and that a hello came first, then
 * dispatches to the on() overload for its payload. The overloads submit what they receive to the
 * node and return the envelopes to send back. Two longer exchanges keep state between calls: block
 * sync, through sync_target and syncing, and compact blocks, which wait in pending_compact_blocks
 * until the transactions they lack arrive. Relayed transactions are also cached per session, so
 * that a compact block can be rebuilt even from those the node's pool did not keep.
 */
#pragma once
// The protocol state of one P2P connection and the application of a peer's
// envelopes to the node.
//
// The session is written over the node type (SessionNode) so that this layer
// names no application header; the program hands it its Node. Every call of
// handle() runs under the node mutex held by the caller.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapters/consensus_p2p/envelope.hpp"
#include "adapters/consensus_peer/sync.hpp"
#include "base/error.hpp"
#include "consensus/chain.hpp"
#include "consensus/header_checks.hpp"
#include "consensus/pow.hpp"
#include "consensus/types.hpp"

namespace ozra::adapters::consensus_peer {

using consensus_p2p::CompactBlock;
using consensus_p2p::Hello;

// The results of submit_transaction and submit_ticket are left open because the session discards
// them; those of submit_candidate and submit_block steer it and so are fixed.
template <class N>
concept SessionNode = requires(N& node, const N& cnode, consensus::Transaction tx, consensus::TicketTransaction ticket,
                               consensus::Sidecar candidate, consensus::HeartbeatBlock block, std::uint64_t now,
                               const Hash32& id) {
    { cnode.chain() } -> std::same_as<const consensus::Chain&>;
    { cnode.status().tip_hash } -> std::convertible_to<Hash32>;
    { *cnode.canonical_hashes() } -> std::convertible_to<const std::vector<Hash32>&>;
    { cnode.pending_transactions() } -> std::same_as<std::vector<consensus::Transaction>>;
    { cnode.transaction_pool().contains(id) } -> std::convertible_to<bool>;
    { cnode.ticket_pool().contains(id) } -> std::convertible_to<bool>;
    { node.submit_transaction(std::move(tx)) };
    { node.submit_ticket(std::move(ticket)) };
    { node.submit_candidate(std::move(candidate)) } -> std::same_as<Outcome<bool>>;
    { node.submit_block(std::move(block), now) } -> std::same_as<Outcome<bool>>;
};

// Reaching this ends the connection instead of evicting: with 32 waiting, a further new compact
// block is an error.
inline constexpr std::size_t MAX_PENDING_COMPACT_BLOCKS = 32;
inline constexpr std::size_t MAX_CACHED_TRANSACTIONS = 32'768;
inline constexpr std::uint64_t MAX_CACHED_BYTES = 2'097'152;

using Replies = std::vector<Envelope>;

// The transactions of the indexed block `block_hash` (when it has a sidecar)
// and of the mempool whose short id for that block was asked, by id.
template <SessionNode N>
std::vector<Envelope> transactions_for_short_ids(const N& node, const Hash32& block_hash,
                                                 const std::vector<std::uint64_t>& short_ids) {
    const std::set<std::uint64_t> asked(short_ids.begin(), short_ids.end());
    std::vector<consensus::Transaction> from_block;
    // An unknown block is not an error: the mempool alone is then searched under that block hash.
    if (const auto block = node.chain().block(block_hash); block && block->sidecar) {
        from_block = block->sidecar->transactions;
    }
    auto merged = merge_transactions(std::move(from_block), node.pending_transactions());
    std::vector<consensus::Transaction> kept;
    for (auto& [id, tx] : merged) {
        // Short ids are recomputed for each transaction at hand, as they cannot be turned back
        // into transaction ids. An asked id that matches nothing is left out of the answer without
        // notice.
        if (asked.contains(consensus_p2p::short_id(block_hash, id))) kept.push_back(std::move(tx));
    }
    return transaction_batches(std::move(kept));
}

// One object serves one connection. Its members carry no lock of their own and are read and
// changed by handle(), so they fall under the same mutex rule.
class PeerSession {
public:
    // Empty until the peer's hello is accepted; a later hello replaces it. Its height is what sync
    // measures progress against.
    std::optional<Hello> peer_hello;
    // Keyed by block hash. An entry stays while transactions are missing and goes once the block
    // is indexed or submitted, or its header is found unusable.
    std::map<Hash32, CompactBlock> pending_compact_blocks;
    std::map<Hash32, consensus::Transaction> cached_transactions;
    // Ids in order of arrival, each entered once together with its map entry; a repeated
    // transaction does not move to the back.
    std::deque<Hash32> cache_order;
    std::uint64_t cached_bytes = 0;
    // Last block of a received range that did not become the active tip; it is handed to
    // build_locator so that the next request can take account of it.
    std::optional<Hash32> sync_target;
    // Set when a received range leads to a further request and cleared as soon as the next Blocks
    // envelope arrives.
    bool syncing = false;

    // Applies one envelope of the peer; the replies go back in order. Any
    // error ends the connection; changes made to the node before it stay.
    template <SessionNode N>
    Outcome<Replies> handle(N& node, Envelope envelope, std::uint64_t now) {
        OZRA_TRY(envelope.validate_shape());
        auto& payload = envelope.payload;
        // Later code relies on this: the Blocks handler reads peer_hello without testing it.
        if (!peer_hello && !std::holds_alternative<Hello>(payload)) return fail("peer sent data before the hello");
        // The envelope was taken by value, so its payload can be moved into the handler. Overload
        // resolution on the payload type picks the on().
        return std::visit([&](auto& p) { return on(node, std::move(p), now); }, payload);
    }

    // GetBlocks for 8 blocks after the best block we share with the peer.
    template <SessionNode N>
    Envelope block_request(const N& node) const {
        // Held in a local so that the list stays alive while build_locator reads it.
        const auto hashes = node.canonical_hashes();
        return Envelope{consensus_p2p::GetBlocks{build_locator(*hashes, sync_target), BLOCK_REQUEST_LIMIT}};
    }

    // The GetBlocks that handling a Blocks envelope of `blocks` replies with
    // when every block is taken and they extend the active tip in order, so
    // that it can go out while they are imported; none for any other range,
    // and for one that reaches the height the peer announced: there the reply
    // depends on what the import finds.
    template <SessionNode N>
    std::optional<Envelope> request_after(const N& node, std::span<const consensus::HeartbeatBlock> blocks) const {
        // With an announced height of 100, a range ending at 99 can get its request early, but one
        // ending at 100 cannot.
        if (blocks.empty() || !peer_hello || blocks.back().header.height >= peer_hello->height) return std::nullopt;
        const consensus::ConsensusState& tip = node.chain().tip();
        std::vector<Hash32> run;
        run.reserve(blocks.size());
        Hash32 parent = tip.block_hash;
        for (const consensus::HeartbeatBlock& block : blocks) {
            // run.size() is the number of blocks already accepted: above a tip at height 50 the
            // first must be at 51 and the second at 52, each naming the one before as its parent.
            if (block.header.parent != parent || block.header.height != tip.height + run.size() + 1) {
                return std::nullopt;
            }
            parent = block.header.hash();
            run.push_back(parent);
        }
        const auto hashes = node.canonical_hashes();
        // The run is passed as if it were already on the chain. No sync target is given because
        // the Blocks handler clears it when the range ends on the tip, and the two requests have
        // to agree.
        return Envelope{consensus_p2p::GetBlocks{build_locator(*hashes, run, std::nullopt), BLOCK_REQUEST_LIMIT}};
    }

    // The active-chain hashes of the blocks that answer the peer's GetBlocks,
    // named under the mutex: the caller reads the blocks and encodes their
    // line (block_batch_line) once the mutex is free, as the chain may have
    // to read old blocks back from its store. What goes on the wire is
    // handle()'s reply.
    template <SessionNode N>
    Outcome<std::vector<Hash32>> answer_hashes(const N& node, const consensus_p2p::GetBlocks& request) const {
        // This path does not go through handle(), so the hello rule is repeated here.
        if (!peer_hello) return fail("peer sent data before the hello");
        return hashes_asked(node, request);
    }

    // Tries to turn one waiting compact block into a full block and submit it. No replies means it
    // is done or no longer waiting; otherwise the reply asks for blocks when the parent's state is
    // not at hand, or for the transactions still lacking. It may erase the entry, so a caller must
    // not be iterating over pending_compact_blocks.
    template <SessionNode N>
    Outcome<Replies> try_complete_compact(N& node, const Hash32& block_hash, std::uint64_t now) {
        const consensus::Chain& chain = node.chain();
        // The block may have arrived by another way while it waited, in which case there is
        // nothing left to rebuild.
        if (chain.indexed(block_hash)) {
            pending_compact_blocks.erase(block_hash);
            return Replies{};
        }
        const auto pending = pending_compact_blocks.find(block_hash);
        if (pending == pending_compact_blocks.end()) return Replies{};
        // Works on a copy, since the parts are moved out below while the waiting entry has to
        // survive a round that ends with transactions missing.
        CompactBlock compact = pending->second;
        const consensus::ConsensusState* parent =
            compact.header.parent ? chain.live_state(*compact.header.parent) : nullptr;
        // A header cannot be checked without its parent's state. The entry is dropped rather than
        // kept, and the block is left to come through ordinary sync.
        if (!parent) {
            pending_compact_blocks.erase(pending);
            return Replies{block_request(node)};
        }
        // Done before the pools are searched, so that a header breaking the chain's rules costs no
        // lookup work.
        if (auto checked = consensus::check_child_header(*parent, compact.header); !checked) {
            pending_compact_blocks.erase(pending);
            return Unexpected{Error(checked.error()).context("checking compact block header")};
        }
        std::map<std::uint64_t, const consensus::Transaction*> resolution;  // null: ambiguous
        std::vector<consensus::Transaction> cached;
        cached.reserve(cached_transactions.size());
        for (const auto& [id, tx] : cached_transactions) cached.push_back(tx);
        // The resolution map holds pointers into this collection, so it must stay alive and
        // unchanged until the transactions have been copied out.
        const auto candidates = merge_transactions(node.pending_transactions(), std::move(cached));
        for (const auto& [id, tx] : candidates) {
            const auto [it, added] = resolution.try_emplace(consensus_p2p::short_id(block_hash, id), &tx);
            // Two different transactions with the same short id cannot be told apart, so neither
            // is used and the id is requested as if it were unknown.
            if (!added) it->second = nullptr;
        }
        std::vector<consensus::Transaction> transactions;
        std::vector<std::uint64_t> missing;
        // Walks the ids in block order, so that the transactions come out in the order the sidecar
        // needs.
        for (const std::uint64_t id : compact.transaction_short_ids) {
            const auto found = resolution.find(id);
            if (found == resolution.end() || !found->second) {
                missing.push_back(id);
            } else {
                transactions.push_back(*found->second);
            }
        }
        if (!missing.empty()) {
            // Each id is asked for once: missing ids 7, 3, 7 become 3, 7. The block stays pending,
            // and the peer's Transactions envelope triggers the next attempt.
            std::sort(missing.begin(), missing.end());
            missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
            return Replies{Envelope{consensus_p2p::GetTransactions{block_hash, std::move(missing)}}};
        }
        consensus::HeartbeatBlock block{std::move(compact.header), std::move(compact.tickets), std::nullopt};
        // Without a sidecar header the shape check has already ensured there are no short ids, so
        // no transactions are lost by skipping this.
        if (compact.sidecar_header) {
            block.sidecar = consensus::Sidecar{std::move(*compact.sidecar_header), std::move(transactions)};
        }
        // Only an error matters here; the bool inside a successful outcome is not looked at, and
        // the entry is removed either way.
        auto submitted = node.submit_block(std::move(block), now);
        if (!submitted) {
            return Unexpected{std::move(submitted).error().context("validating reconstructed compact block")};
        }
        pending_compact_blocks.erase(block_hash);
        return Replies{};
    }

    // Keeps a relayed transaction, oldest out past 32,768 entries or 2 MiB.
    void cache_transaction(consensus::Transaction transaction);

private:
    // Finds the first locator entry on the active chain and returns the hashes just above it. For
    // a chain of heights 0 to 100 and a common block at 95, above is 101 - 95 - 1 = 5, so a limit
    // of 8 yields the hashes at 96 to 100. When the common block is the tip the result is empty,
    // which is not an error; a locator without any shared block is one.
    template <SessionNode N>
    Outcome<std::vector<Hash32>> hashes_asked(const N& node, const consensus_p2p::GetBlocks& request) const {
        // Keeps the list alive for the reference on the next line and for the iterators at the
        // end.
        const auto hashes = node.canonical_hashes();
        const std::vector<Hash32>& canonical = *hashes;
        const consensus::Chain& chain = node.chain();
        std::optional<std::uint64_t> common;
        for (const Hash32& entry : request.locator) {
            const auto* block = chain.indexed(entry);
            // The list is indexed by height. An indexed block may lie on a side branch, so its
            // hash is compared with the active one at that height; the bound also keeps the
            // subtraction below from wrapping.
            if (block && block->height < canonical.size() && canonical[block->height] == entry) {
                common = block->height;
                break;
            }
        }
        if (!common) return fail("peer locator has no common canonical ancestor");
        const std::uint64_t above = canonical.size() - *common - 1;
        const std::uint64_t count =
            std::min<std::uint64_t>({request.limit, above, consensus_p2p::MAX_BLOCKS});
        const auto first = canonical.begin() + static_cast<std::ptrdiff_t>(*common + 1);
        return std::vector<Hash32>(first, first + static_cast<std::ptrdiff_t>(count));
    }

    template <SessionNode N>
    Outcome<std::vector<consensus::HeartbeatBlock>> blocks_asked(const N& node,
                                                                 const consensus_p2p::GetBlocks& request) const {
        const std::vector<Hash32> hashes = OZRA_TRY(hashes_asked(node, request));
        std::vector<consensus::HeartbeatBlock> blocks;
        blocks.reserve(hashes.size());
        for (const Hash32& hash : hashes) {
            const consensus::BlockRef block = node.chain().block(hash);
            // The store no longer gives the block back: the answer ends before it.
            if (block == nullptr) break;
            blocks.push_back(*block);
        }
        return blocks;
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, Hello hello, std::uint64_t) {
        OZRA_TRY(hello.validate());
        // Compared before the hello is moved away. Equal tips need no reply; otherwise our tip is
        // announced and the peer can ask for what it lacks.
        const bool differs = hello.tip_hash != node.status().tip_hash;
        peer_hello = std::move(hello);
        if (!differs) return Replies{};
        return Replies{Envelope{consensus_p2p::Inventory{{node.status().tip_hash}}}};
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, consensus_p2p::Inventory inventory, std::uint64_t) {
        for (const Hash32& hash : inventory.block_hashes) {
            // One unknown hash is enough: the request names a range above the shared chain and not
            // the hash itself, so the remaining hashes would add nothing.
            if (!node.chain().knows(hash)) return Replies{block_request(node)};
        }
        return Replies{};
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, consensus_p2p::GetBlocks request, std::uint64_t) {
        // One step a statement: llvm-cov 14 cannot read the coverage of a
        // template with these steps inside a braced list.
        auto blocks = OZRA_TRY(blocks_asked(node, request));
        auto batch = OZRA_TRY(block_batch(std::move(blocks)));
        return Replies{std::move(batch)};
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, consensus_p2p::Blocks received, std::uint64_t now) {
        syncing = false;
        // An empty answer means the peer has nothing above the block we share, so the target is
        // given up and no further request goes out.
        if (received.blocks.empty()) {
            sync_target.reset();
            return Replies{};
        }
        // Taken before the loop, which moves the blocks away.
        const Hash32 last = received.blocks.back().header.hash();
        for (auto& block : received.blocks) {
            // Stops at the first refused block and ends the connection; blocks submitted before it
            // stay.
            if (auto submitted = node.submit_block(std::move(block), now); !submitted) {
                return Unexpected{std::move(submitted).error().context("importing block range")};
            }
        }
        const consensus::ConsensusState& tip = node.chain().tip();
        // The range may have been stored without becoming the active chain, for instance on a
        // branch that has not overtaken ours. Then its last block becomes the sync target, so that
        // the next request can go on from it.
        const bool on_tip = tip.block_hash == last;
        if (on_tip) {
            sync_target.reset();
        } else {
            sync_target = last;
        }
        // If the peer announced 100 and the range brought the tip to 58, the next request follows
        // at once. Once the tip reaches the announced height, sync ends without a reply.
        if (!on_tip || tip.height < peer_hello->height) {
            syncing = true;
            return Replies{block_request(node)};
        }
        return Replies{};
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, CompactBlock compact, std::uint64_t now) {
        OZRA_TRY(compact.validate_shape());
        // Comes before the block is stored, so that every pending entry has proof of work behind
        // it.
        if (auto pow = consensus::check_proof_of_work(compact.header); !pow) {
            return Unexpected{Error(pow.error()).context("checking compact block header")};
        }
        const Hash32 hash = compact.header.hash();
        if (node.chain().indexed(hash)) return Replies{};
        // A repeat of a waiting block starts no second attempt and does not count against the
        // limit below.
        if (pending_compact_blocks.contains(hash)) return Replies{};
        if (pending_compact_blocks.size() >= MAX_PENDING_COMPACT_BLOCKS) {
            return fail("peer exceeds pending compact block limit");
        }
        // Stored before the attempt because try_complete_compact looks the block up by its hash.
        pending_compact_blocks.emplace(hash, std::move(compact));
        return try_complete_compact(node, hash, now);
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, consensus_p2p::GetTransactions request, std::uint64_t) {
        return transactions_for_short_ids(node, request.block_hash, request.short_ids);
    }

    template <SessionNode N>
    void take_transaction(N& node, consensus::Transaction tx) {
        const Hash32 id = consensus::transaction_id(tx);
        // Caches a copy whatever the pool decides, since a block may contain a transaction that
        // our pool refuses.
        cache_transaction(tx);
        if (node.transaction_pool().contains(id)) return;
        (void)node.submit_transaction(std::move(tx));
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, consensus_p2p::Transactions relay, std::uint64_t now) {
        // All transactions are taken in before any block is retried, so that one envelope can
        // complete several blocks.
        for (auto& tx : relay.transactions) take_transaction(node, std::move(tx));
        std::vector<Hash32> hashes;
        hashes.reserve(pending_compact_blocks.size());
        // The hashes are copied first because each attempt may erase its entry, which would break
        // a loop running over the map itself.
        for (const auto& [hash, block] : pending_compact_blocks) hashes.push_back(hash);
        Replies replies;
        for (const Hash32& hash : hashes) {
            // An error ends the loop at once, and replies gathered for earlier blocks are not
            // sent.
            auto more = OZRA_TRY(try_complete_compact(node, hash, now));
            for (auto& reply : more) replies.push_back(std::move(reply));
        }
        return replies;
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, consensus_p2p::Tickets relay, std::uint64_t) {
        for (auto& ticket : relay.tickets) {
            const Hash32 id = ticket.id();
            if (node.ticket_pool().contains(id)) continue;
            // A ticket the tip's state already tracks is past the pool and is not submitted again.
            // The outcome of a submission is ignored, so a refused ticket does not end the
            // connection.
            if (node.chain().tip().tracked_tickets.contains(id)) continue;
            (void)node.submit_ticket(std::move(ticket));
        }
        return Replies{};
    }

    template <SessionNode N>
    Outcome<Replies> on(N& node, consensus_p2p::Candidates relay, std::uint64_t) {
        for (auto& candidate : relay.candidates) {
            // Copied before the candidate is moved into the node, because the transactions are
            // wanted afterwards.
            std::vector<consensus::Transaction> transactions = candidate.transactions;
            auto taken = node.submit_candidate(std::move(candidate));
            // Both an error and a false result skip the candidate's transactions, so they reach
            // the cache and the pool only through a candidate the node took. Neither ends the
            // connection.
            if (!taken || !*taken) continue;
            for (auto& tx : transactions) take_transaction(node, std::move(tx));
        }
        return Replies{};
    }
};

}  // namespace ozra::adapters::consensus_peer
