#pragma once
// The node's read caches. Each remembers the tip (or pool revision) it was
// built for and is refreshed by the first query that finds it stale, so blocks
// and pool changes never have to touch them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapters/consensus_store/address_runs.hpp"
#include "base/bytes.hpp"
#include "base/first_use_index.hpp"
#include "base/siphash.hpp"
#include "consensus/types.hpp"

namespace ozra::app::consensus_node {

// Output owners are chosen by whoever pays them, so an address need not be a
// hash of anything: keyed per process, no payer can pile owners into one
// bucket of the indexes the node rebuilds under its mutex.
struct Hash32Hasher {
    std::size_t operator()(const Hash32& value) const noexcept {
        static const SipKey key = random_sip_key();
        return static_cast<std::size_t>(siphash13(key, value));
    }
};

using AddressSet = std::unordered_set<Hash32, Hash32Hasher>;

// The addresses the active chain up to `tip` names, each with the height of
// the block that named it first, in about 40 B an address: a reorganisation
// forgets those first named above the fork and reads only the blocks above
// it again, instead of every block of the chain, most of which the chain
// index reads back from its store.
class ConfirmedAddresses {
public:
    bool contains(const Hash32& address) const { return first_uses_.contains(address); }
    // Notes the addresses a block names: its miner, its reward split, each
    // ticket's mining key and change owner, and the outputs of its Ledger
    // block. Blocks are noted in ascending height, each above those before.
    // The number of addresses it named first.
    std::size_t note_block(const consensus::HeartbeatBlock& block);
    // Forgets the addresses first named above `height`.
    void forget_above(std::uint64_t height) { first_uses_.forget_above(height); }
    void clear() { first_uses_.clear(); }

    const FirstUseIndex& first_uses() const { return first_uses_; }
    void assign(FirstUseIndex first_uses) { first_uses_ = std::move(first_uses); }

private:
    FirstUseIndex first_uses_;
};

struct UsedAddressIndex {
    std::optional<Hash32> tip;
    ConfirmedAddresses confirmed;
    // The runs of `confirmed` the chain store holds (address_runs.hpp), all
    // on the chain up to `tip`, and the number of addresses first named
    // above the last of them.
    std::vector<adapters::consensus_store::AddressRun> runs;
    std::size_t unstored = 0;
    std::optional<std::uint64_t> pending_revision;
    AddressSet pending;
};

struct OwnerIndex {
    std::optional<Hash32> tip;
    std::unordered_map<Hash32, std::vector<consensus::OutPoint>, Hash32Hasher> outpoints_by_owner;
};

using CanonicalHashes = std::shared_ptr<const std::vector<Hash32>>;

// The active chain's block hashes by height. Handed-out lists never change:
// a refresh copies the list first while anyone still holds it.
struct CanonicalIndex {
    std::mutex mutex;
    std::optional<Hash32> tip;
    std::shared_ptr<std::vector<Hash32>> hashes = std::make_shared<std::vector<Hash32>>();
};

struct AddressBalance {
    Hash32 address{};
    std::uint64_t balance = 0;  // saturates at the largest u64
    std::uint64_t outputs = 0;

    friend bool operator==(const AddressBalance&, const AddressBalance&) = default;
};

inline constexpr std::size_t TOP_BALANCE_ROWS = 100;

struct TopBalances {
    std::vector<AddressBalance> top;  // balance descending, then address ascending
    std::uint64_t owner_count = 0;
};

struct BalanceRanking {
    std::optional<Hash32> tip;
    TopBalances ranking;
};

// The ranking of every owner of the state's unspent outputs.
TopBalances rank_balances(const consensus::ConsensusState& state);

}  // namespace ozra::app::consensus_node
