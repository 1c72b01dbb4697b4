/*
 * Takes blocks into the tree and keeps the states needed to extend it. A submitted block passes
 * the header checks first; it is then applied on its parent's state if that state is live, or
 * packed into the deferred pool until its branch outweighs the tip. Strictly more work moves the
 * tip, which also prunes old states, and a pruned state is rebuilt by replaying blocks from an
 * older one. The block index, the work table, the retained states and their order by height
 * describe the same blocks and have to change together. A rollback uses the list left by the
 * latest submission, so it belongs right after it.
 */
#include "consensus/chain.hpp"

#include <algorithm>
#include <limits>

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

// Added to any allowance with saturation this stays the largest u64, so no timestamp lies beyond
// the bound when a block is replayed.
constexpr std::uint64_t NO_TIME_BOUND = std::numeric_limits<std::uint64_t>::max();

}  // namespace

CResult<Chain> Chain::from_genesis() {
    const ChainParams& params = chain_params();
    Genesis genesis = OZRA_TRY(pinned_genesis_for(params));
    Chain chain;
    chain.tip_hash_ = params.genesis_hash;
    // The work is copied out before the next line moves the state away.
    chain.chain_work_.emplace(params.genesis_hash, genesis.state.work);
    chain.retain_state(params.genesis_hash, std::move(genesis.state));
    chain.block_index_.emplace(params.genesis_hash, std::move(genesis.block));
    return chain;
}

// The tip's state has to stay retained. Pruning respects this: its floor is never above the tip's
// height, and a new tip is passed as the protected hash.
const ConsensusState& Chain::tip() const {
    auto it = retained_states_.find(tip_hash_);
    if (it == retained_states_.end()) internal_fault("active tip is always indexed");
    return it->second;
}

const HeartbeatBlock* Chain::block(const Hash32& hash) const {
    auto it = block_index_.find(hash);
    return it == block_index_.end() ? nullptr : &it->second;
}

// Looks in the index, then in the pool, so that targets and heights can be checked along a branch
// whose blocks are still deferred.
const HeartbeatHeader* Chain::known_header(const Hash32& hash) const {
    if (const HeartbeatBlock* b = block(hash)) return &b->header;
    auto it = deferred_blocks_.find(hash);
    return it == deferred_blocks_.end() ? nullptr : &it->second.header;
}

// Works from headers alone, with no state needed. A child of the genesis has no grandparent, and
// next_target is then given none.
CResult<Hash32> Chain::child_target(const Hash32& parent_hash) const {
    const HeartbeatHeader* parent = known_header(parent_hash);
    if (parent == nullptr) return invalid("unknown block parent");
    std::optional<std::uint64_t> grandparent_timestamp;
    if (parent->parent) {
        if (const HeartbeatHeader* grandparent = known_header(*parent->parent)) {
            grandparent_timestamp = grandparent->timestamp;
        }
    }
    return next_target(parent->target, grandparent_timestamp, parent->timestamp);
}

// A retained state below the window does not count. With a window of 100 and the tip at 1000 the
// floor is 900: a state at 900 is live, while a checkpoint kept at 800 gives null and its children
// are deferred.
const ConsensusState* Chain::live_state(const Hash32& hash) const {
    const std::uint64_t floor = saturating_sub(tip().height, limits_.live_window);
    auto it = retained_states_.find(hash);
    if (it == retained_states_.end() || it->second.height < floor) return nullptr;
    return &it->second;
}

// Runs from cheap to costly: known hashes, proof of work, target and header rules, and only then
// the state. A block already held is answered with false, not with an error, while a remembered
// refusal is an error.
CResult<bool> Chain::submit(HeartbeatBlock block, std::uint64_t now) {
    const HeartbeatHeader& header = block.header;
    if (!header.parent) return invalid("cannot submit a second genesis");
    const Hash32 hash = header.hash();
    // Set before the early returns, so that the list never carries blocks of an earlier submission
    // into a rollback of this one.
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
    // A parent outside the live window is not replayed at once; the block waits in the pool, and
    // the replay is paid for only if its branch outweighs the tip.
    if (live_state(*header.parent) == nullptr) return defer_block(std::move(block), hash);
    // Only failures found with the state are remembered. A block refused above, such as one dated
    // too far ahead, can be submitted again later.
    auto indexed = index_block(std::move(block), hash, now);
    if (!indexed) remember_rejected(hash);
    return indexed;
}

// Uses the parent's header and not its state, so it also serves a block whose parent is itself
// deferred.
CStatus Chain::check_deferrable(const HeartbeatBlock& block, std::uint64_t now) const {
    const HeartbeatHeader& header = block.header;
    const HeartbeatHeader* parent = header.parent ? known_header(*header.parent) : nullptr;
    if (parent == nullptr) return invalid("unknown block parent");
    if (header.protocol_version != HEARTBEAT_PROTOCOL_VERSION || header.network != chain_params().network_id) {
        return invalid("wrong protocol or network");
    }
    const std::uint64_t child_height = OZRA_TRY(checked_add(parent->height, 1));
    if (child_height != header.height) return invalid("block is not a direct child");
    // The saturating sum keeps a `now` near the largest u64 from wrapping to a small bound that
    // would refuse every block.
    if (header.timestamp > saturating_add(now, MAX_FUTURE_SECONDS)) {
        return invalid("timestamp outside consensus bounds");
    }
    return check_body_commitments(block);
}

CResult<bool> Chain::index_block(HeartbeatBlock block, const Hash32& hash, std::uint64_t now) {
    if (!block.header.parent) return invalid("cannot submit a second genesis");
    std::optional<StateHandle> parent = state(*block.header.parent);
    if (!parent) return invalid("unknown block parent");
    // Nothing in the chain has changed yet, so a block that fails here leaves the index as it was.
    ConsensusState next = OZRA_TRY(apply_block(**parent, block, now));
    // The handle may point into retained_states_, which changes below; an owned state is freed
    // here.
    parent.reset();

    const ConsensusState& current_tip = tip();
    // Equal work does not move the tip, so of two equal branches the one that got there first
    // stays active.
    const bool better = next.work > current_tip.work;
    // The lower of the two heights: block 1001 on tip 1000 prunes for 1000, and a heavier branch
    // ending at 998 prunes for 998. Taken now, before next is moved and the tip changes.
    const std::uint64_t prune_height = std::min(next.height, current_tip.height);

    block_index_.insert_or_assign(hash, std::move(block));
    chain_work_.insert_or_assign(hash, next.work);
    retain_state(hash, std::move(next));
    indexed_by_last_submission_.push_back(hash);
    if (better) {
        // The tip moves before pruning, and its hash is protected. A block that does not become
        // the tip prunes nothing here; defer_block does that for the blocks it connects.
        tip_hash_ = hash;
        prune_states(prune_height, hash);
    }
    return better;
}

void Chain::remember_rejected(const Hash32& hash) {
    // Losing the memory costs only repeated checks: a forgotten block goes through submit from the
    // start again.
    if (rejected_hashes_.size() >= MAX_REJECTED_HASHES) rejected_hashes_.clear();
    rejected_hashes_.insert(hash);
}

// deferred_bytes_ is the sum of the counted sizes in the pool, so both are reset together.
void Chain::clear_deferred() {
    deferred_blocks_.clear();
    deferred_bytes_ = 0;
}

// Adds the block to the pool, and connects its whole branch once that branch has more work than
// the tip. True means that the tip moved.
CResult<bool> Chain::defer_block(HeartbeatBlock block, const Hash32& hash) {
    if (!block.header.parent) return invalid("cannot submit a second genesis");
    const Hash32 parent_hash = *block.header.parent;

    BigUint parent_work;
    // The parent's work is cumulative in either place. A parent at 500 and a block worth 20 make
    // 520, which outweighs a tip at 510 but not one at 520.
    if (auto d = deferred_blocks_.find(parent_hash); d != deferred_blocks_.end()) {
        parent_work = d->second.work;
    } else if (auto w = chain_work_.find(parent_hash); w != chain_work_.end()) {
        parent_work = w->second;
    } else {
        return invalid("unknown block parent");
    }
    const BigUint work = parent_work + OZRA_TRY(block_work(block.header.target));
    const bool outweighs = work > tip().work;

    DeferredBlock held = DeferredBlock::hold(std::move(block), work);
    // submit has already turned away hashes that are in the pool, so no size is counted twice.
    deferred_bytes_ += held.counted_size;
    deferred_blocks_.insert_or_assign(hash, std::move(held));

    if (!outweighs) {
        // Going over the bound empties the whole pool, the new block included. A branch that
        // outweighs the tip skips this test and is connected instead.
        if (deferred_bytes_ > limits_.max_deferred_bytes) clear_deferred();
        return false;
    }

    // The branch from the new block back to its oldest ancestor in the pool.
    // Blocks stay packed until their turn to connect, so the branch never
    // needs its decoded size all at once.
    std::vector<std::pair<Hash32, DeferredBlock>> branch;
    // Goes from child to parent, taking each block and its size out of the pool, and stops at the
    // first hash that is not there, which is where the branch meets the index.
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
    // Oldest first, since each block is applied on the state its parent has just left.
    for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
        const Hash32 connected = it->first;
        // Read before take() moves the block out.
        const std::uint64_t height = it->second.header.height;
        // The future-timestamp bound was checked when the block entered the pool.
        auto indexed = index_block(std::move(it->second).take(), connected, NO_TIME_BOUND);
        // The rest of the branch is dropped with the failed block, and so is everything left in
        // the pool. If an earlier block of the branch already moved the tip, the answer must be
        // true and not the error, or the caller would miss the change.
        if (!indexed) {
            remember_rejected(connected);
            clear_deferred();
            if (moved) return true;
            return Unexpected{std::move(indexed).error()};
        }
        if (*indexed) {
            moved = true;
        } else {
            // index_block pruned only if the tip moved. Without this call the states of a long
            // branch would pile up until it overtakes the tip. The block just connected is
            // protected because the next one needs its state.
            prune_states(std::min(height, tip().height), connected);
        }
    }
    return moved;
}

void Chain::retain_state(const Hash32& hash, ConsensusState state) {
    // Entered first, while the height can still be read from the state.
    retained_by_height_.emplace(state.height, hash);
    retained_states_.insert_or_assign(hash, std::move(state));
}

void Chain::forget_state(const Hash32& hash) {
    const auto it = retained_states_.find(hash);
    if (it == retained_states_.end()) return;
    retained_by_height_.erase({it->second.height, hash});
    retained_states_.erase(it);
}

// Drops the states below the live window, except the genesis, the protected one and the
// checkpoints. For height 1000 and a window of 100 it visits heights below 900 and stops at the
// first one from 900 up, as the set is sorted by height.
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
        // A checkpoint moves to the archive when there is one, and otherwise stays in memory.
        if (is_checkpoint_height(reference, state_height, limits_.min_checkpoint_spacing)) {
            if (!state_archive_) {
                ++it;
                continue;
            }
            state_archive_->put(state->second);
            archived = true;
        }
        retained_states_.erase(state);
        it = retained_by_height_.erase(it);
    }
    // Which heights are checkpoints depends on the reference height, so entries archived earlier
    // may no longer qualify. They are dropped here, after a pass that archived something.
    if (state_archive_ && archived) {
        const std::uint64_t spacing = limits_.min_checkpoint_spacing;
        state_archive_->retain(
            [reference, spacing](std::uint64_t h) { return is_checkpoint_height(reference, h, spacing); });
    }
}

// Walks from the block towards the genesis until it meets a retained or a matching archived state,
// then replays the collected blocks forward. None when an ancestor is not indexed or a block no
// longer applies.
std::optional<StateHandle> Chain::state(const Hash32& hash) const {
    if (auto it = retained_states_.find(hash); it != retained_states_.end()) return StateHandle::borrowed(it->second);

    const std::uint64_t reference = tip().height;
    std::vector<const HeartbeatBlock*> replay;  // newest first
    std::optional<StateHandle> base;
    Hash32 cursor = hash;
    while (!base) {
        if (auto it = retained_states_.find(cursor); it != retained_states_.end()) {
            base = StateHandle::borrowed(it->second);
            break;
        }
        const HeartbeatBlock* b = block(cursor);
        if (b == nullptr) return std::nullopt;
        const std::uint64_t h = b->header.height;
        // The archive is asked only at heights that count as checkpoints for the present tip, by
        // the same test that pruning uses.
        if (state_archive_ && is_checkpoint_height(reference, h, limits_.min_checkpoint_spacing)) {
            std::optional<ConsensusState> archived = state_archive_->get(cursor);
            // A damaged or foreign archive entry is ignored; the walk goes on.
            if (archived && archived->block_hash == cursor && archived->height == h &&
                archived->state_root() == b->header.post_state_root) {
                base = StateHandle::owned(std::move(*archived));
                break;
            }
        }
        replay.push_back(b);
        if (!b->header.parent) return std::nullopt;
        cursor = *b->header.parent;
    }

    for (auto it = replay.rbegin(); it != replay.rend(); ++it) {
        std::optional<StateHandle> next = child_state(**base, **it);
        if (!next) return std::nullopt;
        // Replaces the parent's state, so the replay does not hold the states of the whole path.
        base = std::move(next);
    }
    // After a walk the answer is owned; only the direct lookup at the top gives out a reference
    // into retained_states_.
    if (!base->is_owned()) return StateHandle::owned(std::move(*base).take());
    return base;
}

std::optional<StateHandle> Chain::child_state(const ConsensusState& parent_state, const HeartbeatBlock& block) const {
    // A retained state spares the application of the block.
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
    // state() reads the tip's height and would fault without the tip's state, hence the second
    // condition.
    if (!retained_states_.contains(previous_tip_hash) && retained_states_.contains(tip_hash_)) {
        if (std::optional<StateHandle> s = state(previous_tip_hash)) restored = std::move(*s).take();
    }
    // Every block the submission indexed goes, not only the submitted one: a
    // connected deferred branch left behind would hang below no tip and could
    // outweigh the restored one, and the chain's work order would be broken.
    std::vector<Hash32> forget;
    // The list belongs to the latest submission alone; for any other hash just that one block is
    // forgotten.
    if (block_hash == last_submitted_) forget = std::move(indexed_by_last_submission_);
    indexed_by_last_submission_.clear();
    forget.push_back(block_hash);
    for (const Hash32& hash : forget) {
        // The former tip must survive, as it becomes the tip again below.
        if (hash == previous_tip_hash) continue;
        block_index_.erase(hash);
        forget_state(hash);
        chain_work_.erase(hash);
    }
    tip_hash_ = previous_tip_hash;
    if (restored) retain_state(previous_tip_hash, std::move(*restored));
}

// Parents have to be restored before their children, because the cumulative work is built on the
// parent's entry.
CStatus Chain::restore_block(HeartbeatBlock block, const Hash32& hash) {
    if (!block.header.parent) return invalid("cannot submit a second genesis");
    const auto parent_work = chain_work_.find(*block.header.parent);
    if (parent_work == chain_work_.end()) return invalid("unknown block parent");
    // Targets repeat from block to block (and stay put at the limit): the
    // division behind a target's work is done once per run of equal targets.
    if (!restored_work_ || restored_work_->first != block.header.target)
        restored_work_.emplace(block.header.target, OZRA_TRY(block_work(block.header.target)));
    BigUint work = parent_work->second + restored_work_->second;
    chain_work_.insert_or_assign(hash, std::move(work));
    block_index_.insert_or_assign(hash, std::move(block));
    return {};
}

namespace {

// The blocks from just above `base_hash` up to `hash`, oldest first; none
// when `base_hash` is not an ancestor of `hash` in the index.
std::optional<std::vector<const HeartbeatBlock*>> path_above(const Chain& chain, const Hash32& base_hash,
                                                             const Hash32& hash) {
    // Equal hashes give an empty path, which is not the same as none: the base is then already the
    // wanted block.
    std::vector<const HeartbeatBlock*> path;
    Hash32 cursor = hash;
    while (cursor != base_hash) {
        const HeartbeatBlock* b = chain.block(cursor);
        if (b == nullptr || !b->header.parent) return std::nullopt;
        path.push_back(b);
        cursor = *b->header.parent;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace

CResult<ConsensusState> Chain::reapply_to(ConsensusState base, const Hash32& hash) const {
    const auto path = path_above(*this, base.block_hash, hash);
    if (!path) return invalid("unknown block parent");
    // Each state is the base for the next block. The chain itself is not changed, whether this
    // succeeds or fails.
    for (const HeartbeatBlock* b : *path) base = OZRA_TRY(reapply_accepted_block(base, *b));
    return base;
}

CStatus Chain::restore_active_states(const Hash32& tip_hash, ConsensusState base) {
    const auto path = path_above(*this, base.block_hash, tip_hash);
    if (!path) return invalid("unknown block parent");
    const HeartbeatBlock* tip_block = block(tip_hash);
    if (tip_block == nullptr) return invalid("unknown block parent");
    // Submitting block h prunes with the height h - 1, below the live window;
    // the last block leaves the states from that floor up, and the genesis.
    const std::uint64_t floor = saturating_sub(saturating_sub(tip_block->header.height, 1), limits_.live_window);
    std::vector<std::pair<Hash32, ConsensusState>> kept;
    // The base counts too when it lies in the window. The genesis is left out, as from_genesis
    // retains its state already.
    if (base.height >= floor && base.height > 0) kept.emplace_back(base.block_hash, base);
    for (const HeartbeatBlock* b : *path) {
        base = OZRA_TRY(reapply_accepted_block(base, *b));
        if (base.height >= floor) kept.emplace_back(base.block_hash, base);
    }
    // States enter the chain only after the whole path has applied, so an error on the way leaves
    // it unchanged.
    for (auto& [hash, state] : kept) retain_state(hash, std::move(state));
    // Checked before the tip moves, since tip() faults on a tip without a state.
    if (!retained_states_.contains(tip_hash)) return invalid("unknown block parent");
    tip_hash_ = tip_hash;
    return {};
}

std::vector<const HeartbeatBlock*> Chain::canonical_blocks_after(std::optional<std::uint64_t> after) const {
    std::vector<const HeartbeatBlock*> blocks;
    Hash32 cursor = tip_hash_;
    for (;;) {
        const HeartbeatBlock* b = block(cursor);
        if (b == nullptr) internal_fault("canonical block is indexed");
        // The bound is exclusive: after 5 with the tip at 8 gives blocks 6, 7 and 8, and a bound
        // at or above the tip gives none.
        if (after && b->header.height <= *after) break;
        blocks.push_back(b);
        if (!b->header.parent) break;
        cursor = *b->header.parent;
    }
    std::reverse(blocks.begin(), blocks.end());
    return blocks;
}

// Walks back from the former and the present tip until both stand on the same block. With tips at
// 7 and 8 that fork after 5, the present side first steps to 7, then both step together and {6, 7}
// is returned. A former tip that is still on the active chain gives none.
std::vector<const HeartbeatBlock*> Chain::blocks_off_active_chain(const Hash32& former_tip_hash) const {
    std::vector<const HeartbeatBlock*> blocks;
    Hash32 p_hash = former_tip_hash;
    Hash32 r_hash = tip_hash_;
    const HeartbeatBlock* p = block(p_hash);
    const HeartbeatBlock* r = block(r_hash);
    auto step_back = [this](const HeartbeatBlock*& b, Hash32& h) {
        if (b->header.parent) {
            h = *b->header.parent;
            b = block(h);
        } else {
            b = nullptr;
        }
    };
    while (p != nullptr && r != nullptr && p_hash != r_hash) {
        // Both heights are read before either side steps, so that at equal heights both step in
        // the same round.
        const std::uint64_t p_height = p->header.height;
        const std::uint64_t r_height = r->header.height;
        if (p_height >= r_height) {
            blocks.push_back(p);
            step_back(p, p_hash);
        }
        if (r_height >= p_height) step_back(r, r_hash);
    }
    std::reverse(blocks.begin(), blocks.end());
    return blocks;
}

}  // namespace ozra::consensus
