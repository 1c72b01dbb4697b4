#pragma once
// The node's in-memory index of the block tree: every accepted Heartbeat
// block with its cumulative work, the states after recent blocks, the active
// tip chosen by most work, the deferred pool of blocks whose parent state is
// not at hand, and a bounded memory of refused blocks. Old blocks of the
// active chain are kept as a small entry each, their bodies read back from
// the store that holds them, so that the index stays small as the chain ages.
//
// The chain has no lock of its own: its owner serialises every call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/biguint.hpp"
#include "base/bytes.hpp"
#include "consensus/error.hpp"
#include "consensus/retention.hpp"
#include "consensus/state_archive.hpp"
#include "consensus/stored_blocks.hpp"
#include "consensus/transition.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

// A state answered by a query: a reference to a retained state, or a state
// computed for the caller and owned by this handle. Read both alike.
class StateHandle {
public:
    static StateHandle borrowed(const ConsensusState& state) { return StateHandle(&state); }
    static StateHandle owned(ConsensusState state) { return StateHandle(std::move(state)); }

    const ConsensusState& operator*() const { return get(); }
    const ConsensusState* operator->() const { return &get(); }
    const ConsensusState& get() const { return owned_ ? *owned_ : *borrowed_; }
    bool is_owned() const { return owned_.has_value(); }
    // The state as a value: moved out when owned, copied when borrowed.
    ConsensusState take() && { return owned_ ? std::move(*owned_) : *borrowed_; }

private:
    explicit StateHandle(const ConsensusState* state) : borrowed_(state) {}
    explicit StateHandle(ConsensusState state) : owned_(std::move(state)) {}

    const ConsensusState* borrowed_ = nullptr;
    std::optional<ConsensusState> owned_;
};

// A block of the index: what choosing the tip, the next target and the
// retained states needs of every block, and the block itself while the chain
// keeps it at hand. A block of the active chain below the live window is let
// go once its store holds it, and read back from there when asked for.
struct IndexedBlock {
    BigUint work;  // cumulative, up to and with this block
    std::uint64_t height = 0;
    std::uint64_t timestamp = 0;
    Hash32 target{};
    std::optional<Hash32> parent;
    std::shared_ptr<const HeartbeatBlock> body;
};

// A block answered by the chain: shared with the index while it keeps the
// block, else read back from the store for this caller alone.
using BlockRef = std::shared_ptr<const HeartbeatBlock>;

// Where a block of the index is found: its body while the chain holds it,
// else the height its store keeps it at. Taken under the owner's lock and
// read with read_placed() after it, which touches only the store.
struct BlockPlace {
    Hash32 hash{};
    std::uint64_t height = 0;
    BlockRef body;
};

// The placed block: its body, or else the store's block at its height when
// that is the block of its hash; null when the store cannot give it back.
BlockRef read_placed(StoredBlocks* stored, const BlockPlace& place);

// The bounds of the chain's memory. The node always runs with the defaults;
// tests shrink them to exercise pruning and the deferred pool on short chains.
struct ChainLimits {
    std::uint64_t live_window = LIVE_WINDOW;
    std::uint64_t min_checkpoint_spacing = MIN_CHECKPOINT_SPACING;
    std::uint64_t max_deferred_bytes = MAX_DEFERRED_BYTES;
};

class Chain {
public:
    // The genesis chain of the selected network; no state archive.
    static CResult<Chain> from_genesis();

    // Checks the block and indexes or defers it. True when the active tip
    // changed. `now` is Unix time in seconds; replays pass the largest u64,
    // which lifts the future-timestamp bound. `checked`, when it is this block
    // checked on its parent's state (check_block_run), stands for the
    // application of the block should it be indexed now; any other is ignored.
    CResult<bool> submit(HeartbeatBlock block, std::uint64_t now, std::optional<CheckedBlock> checked = std::nullopt);

    // Undoes a submission whose persistence failed: forgets the submitted
    // block and every block that submission indexed (a connected deferred
    // branch too), and makes `previous_tip_hash` the tip again, with its state.
    void rollback_submission(const Hash32& block_hash, const Hash32& previous_tip_hash);

    const Hash32& tip_hash() const { return tip_hash_; }
    const ConsensusState& tip() const;
    // Null when the block is not indexed, or when its store can no longer
    // give it back as it was indexed.
    BlockRef block(const Hash32& hash) const;
    const IndexedBlock* indexed(const Hash32& hash) const;
    // None when the block is not indexed.
    std::optional<BlockPlace> place(const Hash32& hash) const;
    // In the index or in the deferred pool.
    bool knows(const Hash32& hash) const;
    CResult<Hash32> child_target(const Hash32& parent_hash) const;
    // The retained state when it lies within the live window below the tip.
    const ConsensusState* live_state(const Hash32& hash) const;
    // The state after the block, replayed from the nearest retained or
    // archived ancestor when it is no longer held.
    std::optional<StateHandle> state(const Hash32& hash) const;
    std::optional<StateHandle> child_state(const ConsensusState& parent_state, const HeartbeatBlock& block) const;

    // Active-chain blocks above `after` (all when absent), oldest first.
    std::vector<BlockRef> canonical_blocks_after(std::optional<std::uint64_t> after) const;
    // The same blocks as index entries, none read back. Valid until the
    // chain next changes.
    std::vector<std::pair<Hash32, const IndexedBlock*>> canonical_entries_after(
        std::optional<std::uint64_t> after) const;
    // Blocks of the branch ending at `former_tip_hash` that are not on the
    // active chain, oldest first.
    std::vector<BlockRef> blocks_off_active_chain(const Hash32& former_tip_hash) const;

    // Lets go of the blocks of the active chain below the live window (but
    // the genesis), which the chain's stored blocks now hold: the owner calls
    // it once the store holds the active chain as it is now.
    void release_stored_bodies();

    // A restart from blocks this node accepted and stored itself, in place of
    // submitting them again. restore_block indexes a block on its indexed
    // parent with its cumulative work and no state. restore_active_states
    // then makes `tip_hash` the tip and rebuilds, from `base` (the state of
    // one of its ancestors), the states that submitting the active chain
    // would retain. reapply_to rebuilds the state of one block from the state
    // of one of its ancestors. All three rely on the blocks having passed
    // every check when they were accepted (reapply_accepted_block); an error
    // means they were not the blocks this node stored.
    CStatus restore_block(HeartbeatBlock block, const Hash32& hash);
    CStatus restore_active_states(const Hash32& tip_hash, ConsensusState base);
    CResult<ConsensusState> reapply_to(ConsensusState base, const Hash32& hash) const;

    // Remembers a block that failed indexing; after MAX_REJECTED_HASHES
    // remembered blocks the next one empties the memory first.
    void remember_rejected(const Hash32& hash);

    void set_state_archive(std::shared_ptr<StateArchive> archive) { state_archive_ = std::move(archive); }
    void set_limits(const ChainLimits& limits) { limits_ = limits; }
    const ChainLimits& limits() const { return limits_; }
    const std::shared_ptr<StateArchive>& state_archive() const { return state_archive_; }
    void set_stored_blocks(std::shared_ptr<StoredBlocks> stored) { stored_blocks_ = std::move(stored); }
    const std::shared_ptr<StoredBlocks>& stored_blocks() const { return stored_blocks_; }

    const std::map<Hash32, IndexedBlock>& block_index() const { return block_index_; }
    const std::map<Hash32, ConsensusState>& retained_states() const { return retained_states_; }
    // The transition of a block whose state is retained, as indexing it
    // computed it (its state left empty: the retained one is that state);
    // none for a state rebuilt at a restart or brought back by a rollback.
    const TransitionResult* applied(const Hash32& hash) const;
    const std::map<Hash32, DeferredBlock>& deferred_blocks() const { return deferred_blocks_; }
    std::uint64_t deferred_bytes() const { return deferred_bytes_; }
    const std::set<Hash32>& rejected_hashes() const { return rejected_hashes_; }

private:
    Chain() = default;

    CStatus check_deferrable(const HeartbeatBlock& block, std::uint64_t now) const;
    CResult<bool> index_block(HeartbeatBlock block, const Hash32& hash, std::uint64_t now,
                              std::optional<CheckedBlock> checked = std::nullopt);
    CResult<bool> defer_block(HeartbeatBlock block, const Hash32& hash);
    void prune_states(std::uint64_t height, const Hash32& protected_hash);
    void clear_deferred();
    void retain_state(const Hash32& hash, ConsensusState state);
    void forget_state(const Hash32& hash);
    void index_entry(const Hash32& hash, HeartbeatBlock block, BigUint work);
    BlockRef read_back(const Hash32& hash, const IndexedBlock& entry) const;
    void take_back_bodies(const Hash32& former_tip_hash);

    Hash32 tip_hash_{};
    std::map<Hash32, IndexedBlock> block_index_;
    std::map<Hash32, ConsensusState> retained_states_;
    // Beside the retained states that indexing computed: the rest of their
    // transition (the breakdown, the winner, the outputs the tickets spent),
    // so that the screen-data projection need not run it again.
    std::map<Hash32, TransitionResult> applied_;
    // The same states by height, so that pruning visits only those below its
    // floor instead of every retained state for every block.
    std::set<std::pair<std::uint64_t, Hash32>> retained_by_height_;
    std::map<Hash32, DeferredBlock> deferred_blocks_;
    std::uint64_t deferred_bytes_ = 0;
    std::set<Hash32> rejected_hashes_;
    ChainLimits limits_;
    std::shared_ptr<StateArchive> state_archive_;
    std::shared_ptr<StoredBlocks> stored_blocks_;
    // The work of the latest target met by restore_block.
    std::optional<std::pair<Hash32, BigUint>> restored_work_;
    // What the latest submission indexed, for rollback_submission.
    Hash32 last_submitted_{};
    std::vector<Hash32> indexed_by_last_submission_;
};

}  // namespace ozra::consensus
