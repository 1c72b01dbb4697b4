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
#include "base/line_writer.hpp"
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
        store_address_run_if_due();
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
    // The used addresses start from what the store keeps of them, when it
    // does, and read the blocks above, which the loaded chain still holds.
    BasicNode(Store store, consensus::Chain chain, PoolLimits limits)
        : NodeState(std::move(chain), limits), store_(std::move(store)) {
        if constexpr (KEEPS_ADDRESS_RUNS) {
            const CanonicalHashes hashes = canonical_hashes();
            seed_used_addresses(store_.read_address_runs([&](std::uint64_t height, const Hash32& hash) {
                return height < hashes->size() && (*hashes)[height] == hash;
            }));
        }
        refresh_used_addresses();
        store_address_run_if_due();
        mutable_chain().release_stored_bodies();
    }

    static constexpr bool KEEPS_ADDRESS_RUNS =
        requires(const Store& store, const FirstUseIndex& index, const adapters::consensus_store::AddressRun& run) {
            store.read_address_runs(adapters::consensus_store::ChainHashAt{});
            { store.write_address_run(std::size_t{0}, run, index) } -> std::same_as<Status>;
        };

    // Runs on the blocking pool with the save, as it writes to the store; a
    // run that could not be stored is written with a later one.
    void store_address_run_if_due() {
        if constexpr (KEEPS_ADDRESS_RUNS) {
            const auto due = used_address_run_due();
            if (!due) return;
            if (Status stored = store_.write_address_run(due->first, due->second, confirmed_first_uses()); !stored) {
                print_error_line("keeping the used addresses failed: " + stored.error().chain());
                return;
            }
            note_used_address_run_stored(due->first, due->second);
        }
    }

    Store store_;
    std::optional<consensus::CheckedBlock> checked_block_;
};

using Node = BasicNode<adapters::consensus_store::ConsensusChainStore>;

}  // namespace ozra::app::consensus_node
