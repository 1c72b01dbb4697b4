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

#include "base/bytes.hpp"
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
// the block that named it first: a reorganisation forgets those first named
// above the fork and reads only the blocks above it again, instead of every
// block of the chain, most of which the chain index reads back from its store.
class ConfirmedAddresses {
public:
    bool contains(const Hash32& address) const { return first_use_.contains(address); }
    // Notes the addresses a block names: its miner, its reward split, each
    // ticket's mining key and change owner, and the outputs of its Ledger
    // block. Blocks are noted in ascending height, each above those before.
    void note_block(const consensus::HeartbeatBlock& block);
    // Forgets the addresses first named above `height`.
    void forget_above(std::uint64_t height);
    void clear();

private:
    std::unordered_map<Hash32, std::uint64_t, Hash32Hasher> first_use_;
    // The same first uses in the order they were noted, so ascending height.
    std::vector<std::pair<std::uint64_t, Hash32>> by_height_;
};

struct UsedAddressIndex {
    std::optional<Hash32> tip;
    ConfirmedAddresses confirmed;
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
