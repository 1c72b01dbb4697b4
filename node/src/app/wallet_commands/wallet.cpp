/*
 * Derives the wallet's keys from the root seed, caches those at low indexes, and decides which
 * change key comes next. Lookups go through keyring(), which fills the cache on first use and
 * returns it under a read lock. The change cursor is a hint to the next free change index:
 * fresh_change_key moves it forward, and a sync sets it again from what is really in use. Both
 * work from const methods on mutable state, with the cache guarded by its lock and the cursor
 * atomic.
 */
#include "app/wallet_commands/wallet.hpp"

#include <algorithm>
#include <vector>

#include "adapters/consensus_wallet_store/secret.hpp"
#include "base/sha256.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::wallet_commands {
namespace {

using adapters::consensus_wallet_store::wipe;

// tagged_hash over secret data, with the hasher's copy of the data wiped.
Seed secret_tagged_hash(std::string_view tag, ByteView data) {
    Sha256 hasher;
    consensus::put_bytes_to_hasher(hasher, tag);
    consensus::put_bytes_to_hasher(hasher, data);
    Hash32 digest = hasher.finish();
    wipe(&hasher, sizeof hasher);
    // The seed must be made before the digest is wiped, since the digest is itself the secret of
    // the derived key.
    Seed out(digest.data());
    wipe(digest.data(), digest.size());
    return out;
}

}  // namespace

Hash32 key_address(const SigningKey& key) { return consensus::key_address(key.public_key()); }

Wallet::Wallet(SigningKey root_key) : root_key_(std::move(root_key)) {}

SigningKey Wallet::child_key(std::uint8_t branch, std::uint32_t index) const {
    // root seed | branch | index big-endian
    std::array<std::uint8_t, 37> data{};
    const Seed& seed = root_key_.secret();
    std::copy(seed.data(), seed.data() + seed.size(), data.begin());
    data[32] = branch;
    // Index 258 becomes the bytes 0, 0, 1, 2. Changing this layout would give different keys for
    // the same seed, and outputs paid to the old ones would no longer be found.
    for (int i = 0; i < 4; ++i) data[33 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    SigningKey key(secret_tagged_hash(tags::WALLET_CHILD, data));
    wipe(data.data(), data.size());
    return key;
}

// Uses its own tag, which separates swap keys from child keys of the same seed. The same value
// gives the same key again, so nothing has to be stored.
SigningKey Wallet::swap_signing_key(const Hash32& value) const {
    std::array<std::uint8_t, 64> data{};
    const Seed& seed = root_key_.secret();
    std::copy(seed.data(), seed.data() + seed.size(), data.begin());
    std::copy(value.begin(), value.end(), data.begin() + 32);
    SigningKey key(secret_tagged_hash(tags::WALLET_SWAP, data));
    wipe(data.data(), data.size());
    return key;
}

Wallet::Keyring Wallet::keyring() const {
    {
        // The read lock has to end with this block when the cache is empty, because a shared lock
        // cannot be upgraded and taking the write lock while holding it would deadlock.
        std::shared_lock read(key_cache_lock_);
        if (!key_cache_.empty()) return Keyring(std::move(read), key_cache_);
    }
    {
        std::unique_lock write(key_cache_lock_);
        // Another caller may have filled it meanwhile; the same seed gives
        // the same entries, so filling again would change nothing.
        if (key_cache_.empty()) {
            key_cache_.emplace(key_address(root_key_), root_key_);
            for (std::uint32_t i = 0; i < CACHED_INDEXES; ++i) {
                SigningKey receive = child_key(RECEIVE_BRANCH, i);
                receive_addresses_.push_back(key_address(receive));
                key_cache_.emplace(receive_addresses_.back(), std::move(receive));
                SigningKey change = child_key(CHANGE_BRANCH, i);
                change_addresses_.push_back(key_address(change));
                key_cache_.emplace(change_addresses_.back(), std::move(change));
            }
        }
    }
    // The lock is free for a moment before this line, which does no harm: once filled, the cache
    // is not emptied again.
    return Keyring(std::shared_lock(key_cache_lock_), key_cache_);
}

std::optional<SigningKey> Wallet::key_for_public_key(const Hash32& public_key) const {
    const Keyring ring = keyring();
    const auto it = ring.keys().find(consensus::key_address(public_key));
    if (it == ring.keys().end()) return std::nullopt;
    return it->second;
}

Wallet::CachedAddresses Wallet::cached_addresses() const {
    // The ring is not read here, but it makes sure the address lists are filled and keeps them
    // locked while they are copied.
    const Keyring ring = keyring();
    return CachedAddresses{key_address(root_key_), receive_addresses_, change_addresses_};
}

std::set<Hash32> Wallet::owned_addresses() const {
    const Keyring ring = keyring();
    std::set<Hash32> out;
    // The map is already in ascending order, so the end is the right hint and each insert takes
    // constant time.
    for (const auto& entry : ring.keys()) out.insert(out.end(), entry.first);
    return out;
}

SigningKey Wallet::fresh_change_key(const consensus::ConsensusState& state) const {
    // One sorted list of owners serves every index tested below.
    std::vector<Hash32> owners;
    owners.reserve(state.utxos.size());
    for (const auto& [outpoint, output] : state.utxos) owners.push_back(output.owner);
    std::sort(owners.begin(), owners.end());
    auto owns = [&](const SigningKey& key) { return std::binary_search(owners.begin(), owners.end(), key_address(key)); };

    // With the cursor at 5 and change addresses 5 and 6 owning outputs, this returns key 7 and
    // leaves the cursor at 8.
    for (std::uint32_t i = change_cursor(); i < CHANGE_INDEX_LIMIT; ++i) {
        SigningKey key = child_key(CHANGE_BRANCH, i);
        if (!owns(key)) {
            set_change_cursor(i + 1);
            return key;
        }
    }
    // Every index from the cursor on owns an output: from now on hand out the
    // lowest free index until a sync moves the cursor back.
    set_change_cursor(CHANGE_INDEX_LIMIT);
    for (std::uint32_t i = 0; i < CHANGE_INDEX_LIMIT; ++i) {
        SigningKey key = child_key(CHANGE_BRANCH, i);
        if (!owns(key)) return key;
    }
    // Reached when each index below the limit owns an output. Reusing index 0 keeps the promise
    // that this call does not fail.
    return child_key(CHANGE_BRANCH, 0);
}

void Wallet::sync_change_cursor_by(const std::function<bool(const Hash32&)>& taken) const {
    auto is_taken = [&](std::uint32_t index) { return taken(key_address(child_key(CHANGE_BRANCH, index))); };
    const std::uint32_t cursor = std::min(change_cursor(), CHANGE_INDEX_LIMIT);
    std::optional<std::uint32_t> highest_taken;
    // Searches downward from just below the cursor. With the cursor at 10 and 6 the highest taken,
    // 7 to 9 were handed out but are unused, so the cursor returns to 7. If 9 is taken, the scan
    // that follows starts at 10 and passes over any taken indexes there.
    for (std::uint32_t j = cursor; j-- > 0;) {
        if (is_taken(j)) {
            highest_taken = j;
            break;
        }
    }
    if (highest_taken == CHANGE_INDEX_LIMIT - 1) {
        set_change_cursor(CHANGE_INDEX_LIMIT);
        return;
    }
    std::uint32_t next = highest_taken ? *highest_taken + 1 : 0;
    while (next < CHANGE_INDEX_LIMIT && is_taken(next)) ++next;
    set_change_cursor(next);
}

}  // namespace ozra::app::wallet_commands
