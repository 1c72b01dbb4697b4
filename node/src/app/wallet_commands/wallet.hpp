#pragma once
// The unlocked wallet: one Ed25519 root key whose secret key is the root seed,
// and every other key derived from that seed, so that the recovery phrase of
// the seed restores all of them. Shared read-only among the node's handlers
// and miners; the key cache fills itself once on first use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::app::wallet_commands {

using adapters::consensus_wallet_store::Seed;
using adapters::consensus_wallet_store::SigningKey;

inline constexpr std::uint8_t RECEIVE_BRANCH = 0;
inline constexpr std::uint8_t CHANGE_BRANCH = 1;
// Indexes 0 .. 999 of both branches are cached (with the root key: 2,001 keys).
inline constexpr std::uint32_t CACHED_INDEXES = 1000;
// The first change index never handed out.
inline constexpr std::uint32_t CHANGE_INDEX_LIMIT = 980;

namespace tags {
inline constexpr std::string_view WALLET_CHILD = "OZRA-WALLET-CHILD-v1";
inline constexpr std::string_view WALLET_SWAP = "OZRA-WALLET-SWAP-v1";
}  // namespace tags

// The owner address of outputs that pay this key.
Hash32 key_address(const SigningKey& key);

class Wallet {
public:
    using KeyMap = std::map<Hash32, SigningKey>;

    // Read access to the filled key cache; the cache stays read-locked while
    // this lives.
    class Keyring {
    public:
        const KeyMap& keys() const { return *keys_; }

    private:
        friend class Wallet;
        Keyring(std::shared_lock<std::shared_mutex> lock, const KeyMap& keys) : lock_(std::move(lock)), keys_(&keys) {}
        std::shared_lock<std::shared_mutex> lock_;
        const KeyMap* keys_;
    };

    // A wallet over the root key, with an empty cache and change cursor 0.
    explicit Wallet(SigningKey root_key);
    Wallet(const Wallet&) = delete;
    Wallet& operator=(const Wallet&) = delete;

    const SigningKey& root_key() const { return root_key_; }

    // Any branch and index; only indexes below CACHED_INDEXES are cached.
    SigningKey child_key(std::uint8_t branch, std::uint32_t index) const;
    // The key of an HTLC swap's 32-byte value; never cached.
    SigningKey swap_signing_key(const Hash32& value) const;

    Keyring keyring() const;
    // The cached key whose address is that of the public key, as a copy.
    std::optional<SigningKey> key_for_public_key(const Hash32& public_key) const;
    // The 2,001 addresses of the cached keys, ascending.
    std::set<Hash32> owned_addresses() const;

    // The next change key whose address owns no unspent output of the state
    // (the active tip's); moves the change cursor. Never fails.
    SigningKey fresh_change_key(const consensus::ConsensusState& state) const;

    // Moves the change cursor to just above the highest change index at or
    // below it that the node reports in use, then over the run of used
    // indexes that follows. The node is held locked by the caller and offers
    // pending_transactions(), pending_tickets() and address_used(address).
    template <class LockedNode>
    void sync_change_cursor(LockedNode& node) const {
        std::set<Hash32> pending;
        for (const consensus::Transaction& tx : node.pending_transactions())
            for (const consensus::Output& output : tx.outputs) pending.insert(output.owner);
        for (const consensus::TicketTransaction& ticket : node.pending_tickets())
            if (ticket.change) pending.insert(ticket.change->owner);
        sync_change_cursor_by([&](const Hash32& address) { return pending.contains(address) || node.address_used(address); });
    }

    // The same rule over any answer to "is this change address taken".
    void sync_change_cursor_by(const std::function<bool(const Hash32&)>& taken) const;

    // Whole-value reads and writes: the callers run under the node lock, which
    // orders them; submissions put back the value read before a failed build.
    std::uint32_t change_cursor() const { return change_cursor_.load(std::memory_order_relaxed); }
    void set_change_cursor(std::uint32_t value) const { change_cursor_.store(value, std::memory_order_relaxed); }

private:
    SigningKey root_key_;
    mutable std::shared_mutex key_cache_lock_;
    mutable KeyMap key_cache_;
    mutable std::atomic<std::uint32_t> change_cursor_{0};
};

}  // namespace ozra::app::wallet_commands
