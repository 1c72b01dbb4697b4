/*
 * Builds the node state and answers its read queries, mostly from caches brought up to date on
 * demand. The caches tied to the chain remember the tip they were made for and catch up once it
 * differs from the active one; the set of pending addresses follows mempool_revision_ instead. The
 * list of canonical hashes and the used addresses go back to the fork and redo what lies above it,
 * while the owner index and the balance ranking are rebuilt whole. The used addresses also lean on
 * the canonical list, and the runs offered to the store are cut from them.
 */
#include <algorithm>

#include "app/consensus_node/node_state.hpp"
#include "base/fatal.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::consensus_node {

using consensus::HeartbeatBlock;
using consensus::OutPoint;
using consensus::Output;

// Transactions are bounded by count and by bytes, whereas the ticket pool is given a count alone.
NodeState::NodeState(consensus::Chain chain, PoolLimits limits)
    : chain_(std::move(chain)),
      limits_(limits),
      transactions_(FeePoolLimits{limits.max_transactions, limits.max_transaction_pool_bytes}),
      tickets_(FeePoolLimits{limits.max_tickets, std::nullopt}) {}

// Mutexes cannot be moved, so the two caches behind them are taken over in the body under the
// other object's locks. Offered verdicts are not carried over, as they count only within one hold.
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
    // noting and subscribe_news dereference the channel, so the object moved from needs one of its
    // own.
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
    // Follows parent links down from the old tip until a block stands in the canonical list at its
    // own height. If the index was built to height 10 on a branch that left the chain after 8,
    // blocks 10 and 9 do not match and 8 does, so kept is 8. An old tip that is unset or not
    // indexed leaves kept empty and leads to a full rebuild.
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
    std::vector<adapters::consensus_store::AddressRun>& runs = used_addresses_.runs;
    if (kept) {
        used_addresses_.confirmed.forget_above(*kept);
        // The runs that end above the fork hold addresses of the chain left.
        if (!runs.empty() && runs.back().to_height > *kept) {
            while (!runs.empty() && runs.back().to_height > *kept) runs.pop_back();
            // The addresses of the dropped runs that survive the fork are no longer covered by a
            // run, so the count is taken afresh. With runs ending at 100 and 164 and a fork at
            // 150, the second goes and everything first used above 100 counts as unstored.
            used_addresses_.unstored =
                runs.empty() ? used_addresses_.confirmed.first_uses().size()
                             : used_addresses_.confirmed.first_uses().count_above(runs.back().to_height);
        }
    } else {
        used_addresses_.confirmed.clear();
        runs.clear();
        used_addresses_.unstored = 0;
    }
    // Cleared while blocks are being added: should the loop be left by an exception, the next
    // refresh finds no tip and starts over instead of trusting a half-built index.
    used_addresses_.tip.reset();
    for (std::uint64_t h = kept ? *kept + 1 : 0; h < hashes->size(); ++h) {
        const consensus::BlockRef block = chain_.block((*hashes)[h]);
        // The store no longer gives the block back: the next query goes on
        // from the block below.
        if (block == nullptr) {
            // Names the last block that was taken in, so the index and its tip still agree. At
            // height 0 there is none, and the tip stays unset.
            if (h > 0) used_addresses_.tip = (*hashes)[h - 1];
            return;
        }
        used_addresses_.unstored += used_addresses_.confirmed.note_block(*block);
    }
    used_addresses_.tip = tip;
}

void NodeState::seed_used_addresses(adapters::consensus_store::StoredAddressRuns stored) {
    if (stored.runs.empty()) return;
    // If the entries are refused, the index stays as it was and the next refresh reads the blocks
    // itself.
    std::optional<FirstUseIndex> first_uses = FirstUseIndex::from_entries(std::move(stored.entries));
    // Two runs naming one address were not written by this node.
    if (!first_uses) return;
    used_addresses_.confirmed.assign(std::move(*first_uses));
    // The next refresh starts its search for the fork from this hash. If the chain does not know
    // it, the seeded addresses are dropped and rebuilt from the first block.
    used_addresses_.tip = stored.runs.back().to_hash;
    used_addresses_.runs = std::move(stored.runs);
    used_addresses_.unstored = 0;
}

std::optional<std::pair<std::size_t, adapters::consensus_store::AddressRun>> NodeState::used_address_run_due() const {
    // A restart reads the blocks above the last run: at most this many, or
    // the blocks that named this many addresses first, or an eighth of them.
    constexpr std::uint64_t MAX_BLOCKS_ABOVE = 64;
    constexpr std::size_t MIN_ADDRESSES_ABOVE = 262'144;
    const std::vector<adapters::consensus_store::AddressRun>& runs = used_addresses_.runs;
    if (!used_addresses_.tip) return std::nullopt;
    const consensus::IndexedBlock* tip = chain_.indexed(*used_addresses_.tip);
    if (tip == nullptr) return std::nullopt;
    if (!runs.empty()) {
        // Besides having nothing new to store, a tip at or below the last run would make the
        // unsigned subtraction below wrap around.
        if (tip->height <= runs.back().to_height) return std::nullopt;
        const std::size_t addresses = used_addresses_.confirmed.first_uses().size();
        // Waiting takes both conditions; reaching either bound makes a run due. The address bound
        // is 262,144 until the index holds 2,097,152 addresses, and an eighth of the index beyond
        // that: 500,000 for 4,000,000. Without any run yet, this test is skipped and one is due at
        // once.
        if (tip->height - runs.back().to_height < MAX_BLOCKS_ABOVE &&
            used_addresses_.unstored < std::max(MIN_ADDRESSES_ABOVE, addresses / 8))
            return std::nullopt;
    }
    adapters::consensus_store::AddressRun run;
    run.from_height = runs.empty() ? 0 : runs.back().to_height + 1;
    run.to_height = tip->height;
    run.to_hash = *used_addresses_.tip;
    run.entries = used_addresses_.unstored;
    // Up to this many runs, a run holds the addresses above the last alone,
    // and each address is written once: a sync of fan-out blocks writes
    // them as the blocks come. From then on, the runs below that are no
    // larger go into this one, so an address is written again each time its
    // run at least doubles, a few times in all; a restart reads them all.
    constexpr std::size_t MAX_APPENDED_RUNS = 32;
    std::size_t number = runs.size();
    // Say there are 32 runs, the last three with 1,000, 300 and 200 entries, and the new one has
    // 250. It takes in the 200 to reach 450, then the 300 to reach 750, and stops at the 1,000.
    // The number returned is 30, the place of the lowest run absorbed.
    while (runs.size() >= MAX_APPENDED_RUNS && number > 0 && runs[number - 1].entries <= run.entries) {
        --number;
        run.from_height = runs[number].from_height;
        run.entries += runs[number].entries;
    }
    const FirstUseIndex& first_uses = used_addresses_.confirmed.first_uses();
    // The running sum only served to decide the merging; the run's final count comes from the
    // index itself. Height 0 is handled apart because subtracting one from it would wrap around.
    run.entries = run.from_height == 0 ? first_uses.size() : first_uses.count_above(run.from_height - 1);
    return std::pair{number, run};
}

// Expects the pair used_address_run_due returned, with no refresh in between: the count of
// unstored addresses drops to zero, so addresses noted meanwhile would pass for stored. Cutting
// the list to `number` removes the runs this one absorbed.
void NodeState::note_used_address_run_stored(std::size_t number, const adapters::consensus_store::AddressRun& run) {
    used_addresses_.runs.resize(number);
    used_addresses_.runs.push_back(run);
    used_addresses_.unstored = 0;
}

bool NodeState::address_used(const Hash32& address) {
    refresh_used_addresses();
    // Rebuilt only when the mempool revision has moved, so every change to the pools' outputs must
    // raise it. An address counts as used as soon as a pending transaction pays it or a pending
    // ticket returns change to it.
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

// The first call after a tip change walks the whole UTXO set; later calls on that tip only look up
// one owner. Outputs that a pending item already spends are still listed, since the reservations
// are not consulted.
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
        // Callers may still be reading the list they were handed, so it is copied before being
        // changed and their view stays as it was.
        canonical_index_.hashes = std::make_shared<std::vector<Hash32>>(*canonical_index_.hashes);
    }
    std::vector<Hash32>& list = *canonical_index_.hashes;
    std::vector<Hash32> above;
    Hash32 cursor = tip;
    while (true) {
        const consensus::IndexedBlock* block = chain_.indexed(cursor);
        if (block == nullptr) internal_fault("canonical block is indexed");
        const std::uint64_t height = block->height;
        // One match is enough: a block fixes its ancestors through the parent links, so all
        // entries below agree too. If the list reaches height 10 and the new tip at 11 forks after
        // 8, then 11, 10 and 9 are collected, the list is cut to nine entries and the three are
        // appended in reverse.
        if (height < list.size() && list[height] == cursor) {
            list.resize(height + 1);
            break;
        }
        above.push_back(cursor);
        if (!block->parent) {
            // The first block was reached without a match, so nothing in the old list belongs to
            // this chain.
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

// The reference points into the cache, and its contents are replaced by the first call after the
// tip has moved; copy what must outlast the hold of the node mutex.
const TopBalances& NodeState::top_balances() {
    const consensus::ConsensusState& tip = tip_state();
    if (balance_ranking_.tip != tip.block_hash) {
        balance_ranking_.ranking = rank_balances(tip);
        balance_ranking_.tip = tip.block_hash;
    }
    return balance_ranking_.ranking;
}

// Reads blocks one by one, so a recent `after_height` keeps the search short; 100 starts it at
// block 101. Only Ledger transactions are examined, and a mining ticket that spends the outpoint
// is not reported.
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
