#include <algorithm>

#include "app/consensus_node/node_state.hpp"
#include "base/fatal.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::consensus_node {

using consensus::HeartbeatBlock;
using consensus::OutPoint;
using consensus::Output;

NodeState::NodeState(consensus::Chain chain, PoolLimits limits)
    : chain_(std::move(chain)),
      limits_(limits),
      transactions_(FeePoolLimits{limits.max_transactions, limits.max_transaction_pool_bytes}),
      tickets_(FeePoolLimits{limits.max_tickets, std::nullopt}) {
    refresh_used_addresses();
}

NodeState::NodeState(NodeState&& other) noexcept
    : chain_(std::move(other.chain_)),
      limits_(other.limits_),
      transactions_(std::move(other.transactions_)),
      tickets_(std::move(other.tickets_)),
      candidate_pool_(std::move(other.candidate_pool_)),
      reserved_inputs_(std::move(other.reserved_inputs_)),
      mempool_revision_(other.mempool_revision_),
      owner_index_(std::move(other.owner_index_)),
      used_addresses_(std::move(other.used_addresses_)),
      balance_ranking_(std::move(other.balance_ranking_)),
      news_(std::move(other.news_)),
      noted_(std::move(other.noted_)),
      news_tip_before_(other.news_tip_before_),
      news_from_peer_(other.news_from_peer_) {
    other.news_ = std::make_shared<NewsChannel>();
    std::scoped_lock locks(other.canonical_index_.mutex, other.next_winners_mutex_);
    canonical_index_.tip = other.canonical_index_.tip;
    canonical_index_.hashes = std::move(other.canonical_index_.hashes);
    other.canonical_index_.hashes = std::make_shared<std::vector<Hash32>>();
    next_winners_cache_ = std::move(other.next_winners_cache_);
}

NodeStatus NodeState::status() const {
    const consensus::ConsensusState& tip = tip_state();
    return NodeStatus{tip.block_hash,    tip.height, tip.ledger_blocks, tip.minted, tip.tracked_tickets.size(),
                      tip.utxos.size()};
}

void NodeState::refresh_used_addresses() {
    const Hash32& tip = chain_.tip_hash();
    if (used_addresses_.tip == tip) return;
    const CanonicalHashes hashes = canonical_hashes();
    // The height of the latest active-chain block the index was built on: the
    // fork with the chain it was built for, found from the index entries alone.
    std::optional<std::uint64_t> kept;
    if (used_addresses_.tip) {
        Hash32 cursor = *used_addresses_.tip;
        const consensus::IndexedBlock* entry = chain_.indexed(cursor);
        while (entry != nullptr) {
            if (entry->height < hashes->size() && (*hashes)[entry->height] == cursor) {
                kept = entry->height;
                break;
            }
            if (!entry->parent) break;
            cursor = *entry->parent;
            entry = chain_.indexed(cursor);
        }
    }
    if (kept) {
        used_addresses_.confirmed.forget_above(*kept);
    } else {
        used_addresses_.confirmed.clear();
    }
    used_addresses_.tip.reset();
    for (std::uint64_t h = kept ? *kept + 1 : 0; h < hashes->size(); ++h) {
        const consensus::BlockRef block = chain_.block((*hashes)[h]);
        // The store no longer gives the block back: the next query starts over.
        if (block == nullptr) return;
        used_addresses_.confirmed.note_block(*block);
    }
    used_addresses_.tip = tip;
}

bool NodeState::address_used(const Hash32& address) {
    refresh_used_addresses();
    if (used_addresses_.pending_revision != mempool_revision_) {
        AddressSet pending;
        for (const auto& [id, tx] : transactions_.items()) {
            for (const Output& output : tx.outputs) pending.insert(output.owner);
        }
        for (const auto& [id, ticket] : tickets_.items()) {
            if (ticket.change) pending.insert(ticket.change->owner);
        }
        used_addresses_.pending = std::move(pending);
        used_addresses_.pending_revision = mempool_revision_;
    }
    return used_addresses_.confirmed.contains(address) || used_addresses_.pending.contains(address);
}

std::vector<std::pair<OutPoint, Output>> NodeState::owned_outputs(const Hash32& owner) {
    const consensus::ConsensusState& tip = tip_state();
    if (owner_index_.tip != tip.block_hash) {
        owner_index_.outpoints_by_owner.clear();
        for (const auto& [outpoint, output] : tip.utxos) owner_index_.outpoints_by_owner[output.owner].push_back(outpoint);
        owner_index_.tip = tip.block_hash;
    }
    std::vector<std::pair<OutPoint, Output>> owned;
    const auto found = owner_index_.outpoints_by_owner.find(owner);
    if (found == owner_index_.outpoints_by_owner.end()) return owned;
    for (const OutPoint& outpoint : found->second) {
        if (const Output* output = tip.utxos.find(outpoint)) owned.emplace_back(outpoint, *output);
    }
    return owned;
}

CanonicalHashes NodeState::canonical_hashes() const {
    std::lock_guard lock(canonical_index_.mutex);
    const Hash32& tip = chain_.tip_hash();
    if (canonical_index_.tip == tip) return canonical_index_.hashes;
    canonical_index_.tip.reset();
    // Nobody else can take a new handle while the lock is held, so a count of
    // one means the list is ours to change.
    if (canonical_index_.hashes.use_count() > 1) {
        canonical_index_.hashes = std::make_shared<std::vector<Hash32>>(*canonical_index_.hashes);
    }
    std::vector<Hash32>& list = *canonical_index_.hashes;
    std::vector<Hash32> above;
    Hash32 cursor = tip;
    while (true) {
        const consensus::IndexedBlock* block = chain_.indexed(cursor);
        if (block == nullptr) internal_fault("canonical block is indexed");
        const std::uint64_t height = block->height;
        if (height < list.size() && list[height] == cursor) {
            list.resize(height + 1);
            break;
        }
        above.push_back(cursor);
        if (!block->parent) {
            list.clear();
            break;
        }
        cursor = *block->parent;
    }
    list.insert(list.end(), above.rbegin(), above.rend());
    canonical_index_.tip = tip;
    return canonical_index_.hashes;
}

std::vector<consensus::Transaction> NodeState::pending_transactions() const {
    std::vector<consensus::Transaction> out;
    out.reserve(transactions_.size());
    for (const auto& [id, tx] : transactions_.items()) out.push_back(tx);
    return out;
}

std::vector<consensus::TicketTransaction> NodeState::pending_tickets() const {
    std::vector<consensus::TicketTransaction> out;
    out.reserve(tickets_.size());
    for (const auto& [id, ticket] : tickets_.items()) out.push_back(ticket);
    return out;
}

std::vector<consensus::Sidecar> NodeState::pending_candidates() const {
    std::vector<consensus::Sidecar> out;
    out.reserve(candidate_pool_.size());
    for (const auto& [key, pending] : candidate_pool_) out.push_back(pending.sidecar);
    return out;
}

const TopBalances& NodeState::top_balances() {
    const consensus::ConsensusState& tip = tip_state();
    if (balance_ranking_.tip != tip.block_hash) {
        balance_ranking_.ranking = rank_balances(tip);
        balance_ranking_.tip = tip.block_hash;
    }
    return balance_ranking_.ranking;
}

std::optional<HtlcSpent> NodeState::find_htlc_spend(const OutPoint& outpoint,
                                                    std::optional<std::uint64_t> after_height) const {
    for (const consensus::BlockRef& block : chain_.canonical_blocks_after(after_height)) {
        if (!block->sidecar) continue;
        for (const consensus::Transaction& tx : block->sidecar->transactions) {
            for (const consensus::Input& input : tx.inputs) {
                if (input.previous_output == outpoint) {
                    return HtlcSpent{input.witness, consensus::transaction_id(tx), block->header.height};
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace ozra::app::consensus_node
