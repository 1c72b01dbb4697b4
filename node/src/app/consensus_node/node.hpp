#pragma once
// The node: its live state (node_state.hpp) over the store that the active
// chain is saved to, with the one road by which blocks come in.
//
// Node is written over its store type so that tests can give it a store that
// fails; the program uses ConsensusChainStore only.

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/consensus_node/node_state.hpp"
#include "base/error.hpp"
#include "consensus/chain.hpp"

namespace ozra::app::consensus_node {

template <class S>
concept ChainStore = requires(const S& store, const consensus::Chain& chain) {
    { store.load() } -> std::same_as<Outcome<std::optional<consensus::Chain>>>;
    { store.new_chain() } -> std::same_as<Outcome<consensus::Chain>>;
    { store.save(chain) } -> std::same_as<Status>;
};

template <ChainStore Store>
class BasicNode : public NodeState {
public:
    // The stored chain, or the pinned genesis chain when nothing was stored.
    static Outcome<BasicNode> open(Store store, PoolLimits limits = {}) {
        auto loaded = store.load();
        if (!loaded) return Unexpected{std::move(loaded).error().context("loading chain")};
        std::optional<consensus::Chain> chain = std::move(*loaded);
        if (!chain) chain = OZRA_TRY(store.new_chain());
        return BasicNode(std::move(store), std::move(*chain), limits);
    }

    // True when the block moved the active tip and the chain was saved; false
    // for a known, deferred or side-branch block. A failed save undoes the
    // submission and leaves the pools untouched.
    Outcome<bool> submit_block(consensus::HeartbeatBlock block, std::uint64_t now) {
        const Hash32 former_tip = tip_state().block_hash;
        const Hash32 hash = block.header.hash();
        std::optional<consensus::CheckedBlock> checked = std::exchange(checked_block_, std::nullopt);
        auto moved = mutable_chain().submit(std::move(block), now, std::move(checked));
        if (!moved) return Unexpected{Error(moved.error()).context("validating block")};
        if (!*moved) return false;
        if (Status saved = store_.save(chain()); !saved) {
            mutable_chain().rollback_submission(hash, former_tip);
            return Unexpected{std::move(saved).error().context("persisting activated chain")};
        }
        refresh_used_addresses();
        mutable_chain().release_stored_bodies();
        reconcile_after(former_tip);
        note_block_connected(hash, former_tip);
        return true;
    }

    // The next submit_block takes `checked` as the application of its block
    // when it is that block (the chain checks that) and drops it either way.
    void offer_checked_block(consensus::CheckedBlock checked) { checked_block_ = std::move(checked); }
    void drop_checked_block() { checked_block_.reset(); }

    const Store& store() const { return store_; }

private:
    // The store holds the loaded chain: once the node state has read what it
    // keeps of every block, the index lets go of the old ones.
    BasicNode(Store store, consensus::Chain chain, PoolLimits limits)
        : NodeState(std::move(chain), limits), store_(std::move(store)) {
        mutable_chain().release_stored_bodies();
    }

    Store store_;
    std::optional<consensus::CheckedBlock> checked_block_;
};

using Node = BasicNode<adapters::consensus_store::ConsensusChainStore>;

}  // namespace ozra::app::consensus_node
