#include "consensus/chain.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/checked_math.hpp"
#include "base/fatal.hpp"
#include "consensus/checked.hpp"
#include "consensus/difficulty.hpp"
#include "consensus/genesis.hpp"
#include "consensus/header_checks.hpp"
#include "consensus/network.hpp"
#include "consensus/pow.hpp"
#include "consensus/transition.hpp"

namespace ozra::consensus {
namespace {

constexpr std::uint64_t NO_TIME_BOUND = std::numeric_limits<std::uint64_t>::max();

// What the next target and the deferral checks read of a block, from the
// index or from the deferred pool.
struct KnownBlock {
    std::uint64_t height = 0;
    std::uint64_t timestamp = 0;
    Hash32 target{};
    std::optional<Hash32> parent;
};

std::optional<KnownBlock> known_block(const Chain& chain, const Hash32& hash) {
    if (const IndexedBlock* entry = chain.indexed(hash))
        return KnownBlock{entry->height, entry->timestamp, entry->target, entry->parent};
    const auto it = chain.deferred_blocks().find(hash);
    if (it == chain.deferred_blocks().end()) return std::nullopt;
    const HeartbeatHeader& header = it->second.header;
    return KnownBlock{header.height, header.timestamp, header.target, header.parent};
}

// The blocks of the branch ending at `former_tip_hash` that are not on the
// active chain, newest first.
std::vector<Hash32> left_behind(const Chain& chain, const Hash32& former_tip_hash) {
    std::vector<Hash32> hashes;
    std::optional<Hash32> p = former_tip_hash;
    std::optional<Hash32> r = chain.tip_hash();
    const IndexedBlock* p_entry = chain.indexed(*p);
    const IndexedBlock* r_entry = chain.indexed(*r);
    auto step_back = [&chain](const IndexedBlock*& entry, std::optional<Hash32>& hash) {
        hash = entry->parent;
        entry = hash ? chain.indexed(*hash) : nullptr;
    };
    while (p_entry != nullptr && r_entry != nullptr && *p != *r) {
        const std::uint64_t p_height = p_entry->height;
        const std::uint64_t r_height = r_entry->height;
        if (p_height >= r_height) {
            hashes.push_back(*p);
            step_back(p_entry, p);
        }
        if (r_height >= p_height) step_back(r_entry, r);
    }
    return hashes;
}

}  // namespace

CResult<Chain> Chain::from_genesis() {
    const ChainParams& params = chain_params();
    Genesis genesis = OZRA_TRY(pinned_genesis_for(params));
    Chain chain;
    chain.tip_hash_ = params.genesis_hash;
    chain.index_entry(params.genesis_hash, std::move(genesis.block), genesis.state.work);
    chain.retain_state(params.genesis_hash, std::move(genesis.state));
    return chain;
}

const ConsensusState& Chain::tip() const {
    auto it = retained_states_.find(tip_hash_);
    if (it == retained_states_.end()) internal_fault("active tip is always indexed");
    return it->second;
}

const IndexedBlock* Chain::indexed(const Hash32& hash) const {
    auto it = block_index_.find(hash);
    return it == block_index_.end() ? nullptr : &it->second;
}

BlockRef Chain::block(const Hash32& hash) const {
    const IndexedBlock* entry = indexed(hash);
    return entry == nullptr ? nullptr : read_back(hash, *entry);
}

std::optional<BlockPlace> Chain::place(const Hash32& hash) const {
    const IndexedBlock* entry = indexed(hash);
    if (entry == nullptr) return std::nullopt;
    return BlockPlace{hash, entry->height, entry->body};
}

BlockRef Chain::read_back(const Hash32& hash, const IndexedBlock& entry) const {
    if (entry.body) return entry.body;
    return read_placed(stored_blocks_.get(), BlockPlace{hash, entry.height, nullptr});
}

BlockRef read_placed(StoredBlocks* stored, const BlockPlace& place) {
    if (place.body) return place.body;
    if (stored == nullptr) return nullptr;
    std::optional<HeartbeatBlock> block = stored->stored_block(place.height, place.hash);
    if (!block) return nullptr;
    return std::make_shared<const HeartbeatBlock>(std::move(*block));
}

bool Chain::knows(const Hash32& hash) const { return block_index_.contains(hash) || deferred_blocks_.contains(hash); }

void Chain::index_entry(const Hash32& hash, HeartbeatBlock block, BigUint work) {
    IndexedBlock entry;
    entry.work = std::move(work);
    entry.height = block.header.height;
    entry.timestamp = block.header.timestamp;
    entry.target = block.header.target;
    entry.parent = block.header.parent;
    entry.body = std::make_shared<const HeartbeatBlock>(std::move(block));
    block_index_.insert_or_assign(hash, std::move(entry));
}

CResult<Hash32> Chain::child_target(const Hash32& parent_hash) const {
    const std::optional<KnownBlock> parent = known_block(*this, parent_hash);
    if (!parent) return invalid("unknown block parent");
    std::optional<std::uint64_t> grandparent_timestamp;
    if (parent->parent) {
        if (const std::optional<KnownBlock> grandparent = known_block(*this, *parent->parent)) {
            grandparent_timestamp = grandparent->timestamp;
        }
    }
    return next_target(parent->target, grandparent_timestamp, parent->timestamp);
}

const ConsensusState* Chain::live_state(const Hash32& hash) const {
    const std::uint64_t floor = saturating_sub(tip().height, limits_.live_window);
    auto it = retained_states_.find(hash);
    if (it == retained_states_.end() || it->second.height < floor) return nullptr;
    return &it->second;
}

CResult<bool> Chain::submit(HeartbeatBlock block, std::uint64_t now, std::optional<CheckedBlock> checked) {
    const HeartbeatHeader& header = block.header;
    if (!header.parent) return invalid("cannot submit a second genesis");
    const Hash32 hash = header.hash();
    last_submitted_ = hash;
    indexed_by_last_submission_.clear();
    if (block_index_.contains(hash) || deferred_blocks_.contains(hash)) return false;
    if (rejected_hashes_.contains(hash)) return invalid("block was already rejected");

    OZRA_TRY(check_header_encoding(header));
    // Hashes and targets compare as 256-bit big-endian numbers, which is the
    // lexicographic order of their bytes.
    if (header.target > POW_LIMIT || hash > header.target) return invalid("proof of work does not meet target");
    const Hash32 expected_target = OZRA_TRY(child_target(*header.parent));
    if (header.target != expected_target) return invalid("incorrect ASERT target");

    OZRA_TRY(check_deferrable(block, now));
    if (live_state(*header.parent) == nullptr) return defer_block(std::move(block), hash);
    auto indexed = index_block(std::move(block), hash, now, std::move(checked));
    if (!indexed) remember_rejected(hash);
    return indexed;
}

CStatus Chain::check_deferrable(const HeartbeatBlock& block, std::uint64_t now) const {
    const HeartbeatHeader& header = block.header;
    const std::optional<KnownBlock> parent = header.parent ? known_block(*this, *header.parent) : std::nullopt;
    if (!parent) return invalid("unknown block parent");
    if (header.protocol_version != HEARTBEAT_PROTOCOL_VERSION || header.network != chain_params().network_id) {
        return invalid("wrong protocol or network");
    }
    const std::uint64_t child_height = OZRA_TRY(checked_add(parent->height, 1));
    if (child_height != header.height) return invalid("block is not a direct child");
    if (header.timestamp > saturating_add(now, MAX_FUTURE_SECONDS)) {
        return invalid("timestamp outside consensus bounds");
    }
    return check_body_commitments(block);
}

CResult<bool> Chain::index_block(HeartbeatBlock block, const Hash32& hash, std::uint64_t now,
                                 std::optional<CheckedBlock> checked) {
    if (!block.header.parent) return invalid("cannot submit a second genesis");
    TransitionResult applied;
    if (checked && checked->hash == hash && checked->parent_hash == *block.header.parent &&
        checked->applied.state.block_hash == hash) {
        applied = std::move(checked->applied);
    } else {
        std::optional<StateHandle> parent = state(*block.header.parent);
        if (!parent) return invalid("unknown block parent");
        applied = OZRA_TRY(apply_block_keeping_result(**parent, block, now));
    }
    ConsensusState next = std::exchange(applied.state, ConsensusState{});

    const ConsensusState& current_tip = tip();
    const bool better = next.work > current_tip.work;
    const std::uint64_t prune_height = std::min(next.height, current_tip.height);

    index_entry(hash, std::move(block), next.work);
    retain_state(hash, std::move(next));
    applied_.insert_or_assign(hash, std::move(applied));
    indexed_by_last_submission_.push_back(hash);
    if (better) {
        const Hash32 former_tip = tip_hash_;
        tip_hash_ = hash;
        take_back_bodies(former_tip);
        prune_states(prune_height, hash);
    }
    return better;
}

void Chain::remember_rejected(const Hash32& hash) {
    if (rejected_hashes_.size() >= MAX_REJECTED_HASHES) rejected_hashes_.clear();
    rejected_hashes_.insert(hash);
}

void Chain::clear_deferred() {
    deferred_blocks_.clear();
    deferred_bytes_ = 0;
}

CResult<bool> Chain::defer_block(HeartbeatBlock block, const Hash32& hash) {
    if (!block.header.parent) return invalid("cannot submit a second genesis");
    const Hash32 parent_hash = *block.header.parent;

    BigUint parent_work;
    if (auto d = deferred_blocks_.find(parent_hash); d != deferred_blocks_.end()) {
        parent_work = d->second.work;
    } else if (const IndexedBlock* parent = indexed(parent_hash)) {
        parent_work = parent->work;
    } else {
        return invalid("unknown block parent");
    }
    const BigUint work = parent_work + OZRA_TRY(block_work(block.header.target));
    const bool outweighs = work > tip().work;

    DeferredBlock held = DeferredBlock::hold(std::move(block), work);
    deferred_bytes_ += held.counted_size;
    deferred_blocks_.insert_or_assign(hash, std::move(held));

    if (!outweighs) {
        if (deferred_bytes_ > limits_.max_deferred_bytes) clear_deferred();
        return false;
    }

    // The branch from the new block back to its oldest ancestor in the pool.
    // Blocks stay packed until their turn to connect, so the branch never
    // needs its decoded size all at once.
    std::vector<std::pair<Hash32, DeferredBlock>> branch;
    std::optional<Hash32> cursor = hash;
    while (cursor) {
        auto node = deferred_blocks_.extract(*cursor);
        if (node.empty()) break;
        deferred_bytes_ -= node.mapped().counted_size;
        const Hash32 current = *cursor;
        cursor = node.mapped().header.parent;
        branch.emplace_back(current, std::move(node.mapped()));
    }

    bool moved = false;
    for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
        const Hash32 connected = it->first;
        const std::uint64_t height = it->second.header.height;
        // The future-timestamp bound was checked when the block entered the pool.
        auto indexed = index_block(std::move(it->second).take(), connected, NO_TIME_BOUND);
        if (!indexed) {
            remember_rejected(connected);
            clear_deferred();
            if (moved) return true;
            return Unexpected{std::move(indexed).error()};
        }
        if (*indexed) {
            moved = true;
        } else {
            prune_states(std::min(height, tip().height), connected);
        }
    }
    return moved;
}

void Chain::retain_state(const Hash32& hash, ConsensusState state) {
    retained_by_height_.emplace(state.height, hash);
    retained_states_.insert_or_assign(hash, std::move(state));
    applied_.erase(hash);
}

void Chain::forget_state(const Hash32& hash) {
    const auto it = retained_states_.find(hash);
    if (it == retained_states_.end()) return;
    retained_by_height_.erase({it->second.height, hash});
    retained_states_.erase(it);
    applied_.erase(hash);
}

const TransitionResult* Chain::applied(const Hash32& hash) const {
    const auto it = applied_.find(hash);
    return it == applied_.end() ? nullptr : &it->second;
}

void Chain::prune_states(std::uint64_t height, const Hash32& protected_hash) {
    const std::uint64_t floor = saturating_sub(height, limits_.live_window);
    const std::uint64_t reference = height;
    bool archived = false;
    for (auto it = retained_by_height_.begin(); it != retained_by_height_.end() && it->first < floor;) {
        const auto& [state_height, hash] = *it;
        if (hash == protected_hash || state_height == 0) {
            ++it;
            continue;
        }
        const auto state = retained_states_.find(hash);
        if (is_checkpoint_height(reference, state_height, limits_.min_checkpoint_spacing)) {
            if (!state_archive_) {
                ++it;
                continue;
            }
            state_archive_->put(state->second);
            archived = true;
        }
        retained_states_.erase(state);
        applied_.erase(hash);
        it = retained_by_height_.erase(it);
    }
    if (state_archive_ && archived) {
        const std::uint64_t spacing = limits_.min_checkpoint_spacing;
        state_archive_->retain(
            [reference, spacing](std::uint64_t h) { return is_checkpoint_height(reference, h, spacing); });
    }
}

std::optional<StateHandle> Chain::state(const Hash32& hash) const {
    if (auto it = retained_states_.find(hash); it != retained_states_.end()) return StateHandle::borrowed(it->second);

    const std::uint64_t reference = tip().height;
    // Newest first; the blocks are read one at a time as they are applied.
    std::vector<std::pair<Hash32, const IndexedBlock*>> replay;
    std::optional<StateHandle> base;
    Hash32 cursor = hash;
    while (!base) {
        if (auto it = retained_states_.find(cursor); it != retained_states_.end()) {
            base = StateHandle::borrowed(it->second);
            break;
        }
        const IndexedBlock* entry = indexed(cursor);
        if (entry == nullptr) return std::nullopt;
        const std::uint64_t h = entry->height;
        if (state_archive_ && is_checkpoint_height(reference, h, limits_.min_checkpoint_spacing)) {
            std::optional<ConsensusState> archived = state_archive_->get(cursor);
            // A damaged or foreign archive entry is ignored; the walk goes on.
            if (archived && archived->block_hash == cursor && archived->height == h) {
                const BlockRef b = read_back(cursor, *entry);
                if (b == nullptr) return std::nullopt;
                if (archived->state_root() == b->header.post_state_root) {
                    base = StateHandle::owned(std::move(*archived));
                    break;
                }
            }
        }
        replay.emplace_back(cursor, entry);
        if (!entry->parent) return std::nullopt;
        cursor = *entry->parent;
    }

    for (auto it = replay.rbegin(); it != replay.rend(); ++it) {
        const BlockRef b = read_back(it->first, *it->second);
        if (b == nullptr) return std::nullopt;
        std::optional<StateHandle> next = child_state(**base, *b);
        if (!next) return std::nullopt;
        base = std::move(next);
    }
    if (!base->is_owned()) return StateHandle::owned(std::move(*base).take());
    return base;
}

std::optional<StateHandle> Chain::child_state(const ConsensusState& parent_state, const HeartbeatBlock& block) const {
    if (auto it = retained_states_.find(block.header.hash()); it != retained_states_.end()) {
        return StateHandle::borrowed(it->second);
    }
    auto applied = apply_block(parent_state, block, NO_TIME_BOUND);
    if (!applied) return std::nullopt;
    return StateHandle::owned(std::move(applied).value());
}

void Chain::rollback_submission(const Hash32& block_hash, const Hash32& previous_tip_hash) {
    // Pruning during the submission may have dropped the former tip's state;
    // bring it back before the tip returns there, while the current tip still
    // anchors the walk.
    std::optional<ConsensusState> restored;
    if (!retained_states_.contains(previous_tip_hash) && retained_states_.contains(tip_hash_)) {
        if (std::optional<StateHandle> s = state(previous_tip_hash)) restored = std::move(*s).take();
    }
    // Every block the submission indexed goes, not only the submitted one: a
    // connected deferred branch left behind would hang below no tip and could
    // outweigh the restored one, and the chain's work order would be broken.
    std::vector<Hash32> forget;
    if (block_hash == last_submitted_) forget = std::move(indexed_by_last_submission_);
    indexed_by_last_submission_.clear();
    forget.push_back(block_hash);
    for (const Hash32& hash : forget) {
        if (hash == previous_tip_hash) continue;
        block_index_.erase(hash);
        forget_state(hash);
    }
    tip_hash_ = previous_tip_hash;
    if (restored) retain_state(previous_tip_hash, std::move(*restored));
}

CStatus Chain::restore_block(HeartbeatBlock block, const Hash32& hash) {
    if (!block.header.parent) return invalid("cannot submit a second genesis");
    const IndexedBlock* parent = indexed(*block.header.parent);
    if (parent == nullptr) return invalid("unknown block parent");
    // Targets repeat from block to block (and stay put at the limit): the
    // division behind a target's work is done once per run of equal targets.
    if (!restored_work_ || restored_work_->first != block.header.target)
        restored_work_.emplace(block.header.target, OZRA_TRY(block_work(block.header.target)));
    BigUint work = parent->work + restored_work_->second;
    index_entry(hash, std::move(block), std::move(work));
    return {};
}

namespace {

// The blocks from just above `base_hash` up to `hash`, oldest first; none
// when `base_hash` is not an ancestor of `hash` in the index.
std::optional<std::vector<BlockRef>> path_above(const Chain& chain, const Hash32& base_hash, const Hash32& hash) {
    std::vector<BlockRef> path;
    Hash32 cursor = hash;
    while (cursor != base_hash) {
        BlockRef b = chain.block(cursor);
        if (b == nullptr || !b->header.parent) return std::nullopt;
        cursor = *b->header.parent;
        path.push_back(std::move(b));
    }
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace

CResult<ConsensusState> Chain::reapply_to(ConsensusState base, const Hash32& hash) const {
    const auto path = path_above(*this, base.block_hash, hash);
    if (!path) return invalid("unknown block parent");
    for (const BlockRef& b : *path) base = OZRA_TRY(reapply_accepted_block(base, *b));
    return base;
}

CStatus Chain::restore_active_states(const Hash32& tip_hash, ConsensusState base) {
    const auto path = path_above(*this, base.block_hash, tip_hash);
    if (!path) return invalid("unknown block parent");
    const IndexedBlock* tip_block = indexed(tip_hash);
    if (tip_block == nullptr) return invalid("unknown block parent");
    // Submitting block h prunes with the height h - 1, below the live window;
    // the last block leaves the states from that floor up, and the genesis.
    const std::uint64_t floor = saturating_sub(saturating_sub(tip_block->height, 1), limits_.live_window);
    std::vector<std::pair<Hash32, ConsensusState>> kept;
    if (base.height >= floor && base.height > 0) kept.emplace_back(base.block_hash, base);
    for (const BlockRef& b : *path) {
        base = OZRA_TRY(reapply_accepted_block(base, *b));
        if (base.height >= floor) kept.emplace_back(base.block_hash, base);
    }
    for (auto& [hash, state] : kept) retain_state(hash, std::move(state));
    if (!retained_states_.contains(tip_hash)) return invalid("unknown block parent");
    tip_hash_ = tip_hash;
    return {};
}

std::vector<std::pair<Hash32, const IndexedBlock*>> Chain::canonical_entries_after(
    std::optional<std::uint64_t> after) const {
    std::vector<std::pair<Hash32, const IndexedBlock*>> entries;
    Hash32 cursor = tip_hash_;
    for (;;) {
        const IndexedBlock* entry = indexed(cursor);
        if (entry == nullptr) internal_fault("canonical block is indexed");
        if (after && entry->height <= *after) break;
        entries.emplace_back(cursor, entry);
        if (!entry->parent) break;
        cursor = *entry->parent;
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::vector<BlockRef> Chain::canonical_blocks_after(std::optional<std::uint64_t> after) const {
    const auto entries = canonical_entries_after(after);
    std::vector<BlockRef> blocks;
    blocks.reserve(entries.size());
    for (const auto& [hash, entry] : entries) {
        BlockRef b = read_back(hash, *entry);
        // The store holds what this node wrote; nothing else writes to it.
        if (b == nullptr) internal_fault("canonical block is read back from its store");
        blocks.push_back(std::move(b));
    }
    return blocks;
}

std::vector<BlockRef> Chain::blocks_off_active_chain(const Hash32& former_tip_hash) const {
    const std::vector<Hash32> hashes = left_behind(*this, former_tip_hash);
    std::vector<BlockRef> blocks;
    blocks.reserve(hashes.size());
    for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) {
        if (BlockRef b = block(*it)) blocks.push_back(std::move(b));
    }
    return blocks;
}

void Chain::take_back_bodies(const Hash32& former_tip_hash) {
    if (!stored_blocks_) return;
    // A reorganisation deeper than the live window leaves let-go blocks off
    // the active chain, and the next save writes over their rows: they are
    // held again while the rows still hold them.
    for (const Hash32& hash : left_behind(*this, former_tip_hash)) {
        IndexedBlock& entry = block_index_.at(hash);
        if (entry.body) continue;
        if (std::optional<HeartbeatBlock> stored = stored_blocks_->stored_block(entry.height, hash))
            entry.body = std::make_shared<const HeartbeatBlock>(std::move(*stored));
    }
}

void Chain::release_stored_bodies() {
    if (!stored_blocks_) return;
    const std::uint64_t floor = saturating_sub(tip().height, limits_.live_window);
    // Blocks are let go from the bottom of the window down, so the walk stops
    // at the first one let go before.
    auto it = block_index_.find(tip_hash_);
    while (it != block_index_.end() && it->second.height > 0) {
        IndexedBlock& entry = it->second;
        if (entry.height < floor && !retained_states_.contains(it->first)) {
            if (!entry.body) break;
            entry.body.reset();
        }
        if (!entry.parent) break;
        it = block_index_.find(*entry.parent);
    }
}

}  // namespace ozra::consensus
