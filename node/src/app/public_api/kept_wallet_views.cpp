/*
 * Keeps a bounded list of encoded wallet answers, most recently used first. find moves a hit to
 * the front; keep drops stale entries, evicts from the back and inserts at the front. Both hold
 * the object's mutex, and bytes_ must stay the sum of the kept bodies' sizes.
 */
#include "app/public_api/kept_wallet_views.hpp"

#include <algorithm>
#include <utility>

namespace ozra::app::public_api {

namespace {

// Compares ownership rather than addresses, so it still works once the node is gone, and a new
// node at a reused address does not match.
bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<const std::string> KeptWalletViews::find(const std::weak_ptr<const void>& node,
                                                         const WalletViewKey& key) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.key == key && same_owner(entry.node, node); });
    if (found == entries_.end()) return nullptr;
    // Entries before the hit move back by one and keep their order: A B C with a hit on C becomes
    // C A B.
    std::rotate(entries_.begin(), found, found + 1);
    return entries_.front().body;
}

void KeptWalletViews::keep(const std::weak_ptr<const void>& node, const WalletViewKey& key,
                           std::shared_ptr<const std::string> body) {
    const std::size_t size = body->size();
    // Without this test the eviction loop below would empty the whole list for a body that can
    // never fit.
    if (size > KEPT_WALLET_VIEW_BYTES) return;
    std::lock_guard lock(mutex_);
    // An older state of the same address and page is no longer asked for.
    std::erase_if(entries_, [&](const Entry& entry) {
        const bool stale = entry.node.expired() ||
                           (same_owner(entry.node, node) && entry.key.address == key.address &&
                            entry.key.utxo_offset == key.utxo_offset);
        if (stale) bytes_ -= entry.body->size();
        return stale;
    });
    while (!entries_.empty() && (entries_.size() >= KEPT_WALLET_VIEWS || bytes_ + size > KEPT_WALLET_VIEW_BYTES)) {
        bytes_ -= entries_.back().body->size();
        entries_.pop_back();
    }
    bytes_ += size;
    entries_.insert(entries_.begin(), Entry{node, key, std::move(body)});
}

KeptWalletViews& kept_wallet_views() {
    // Never destroyed, so code still running during process exit can use it.
    static KeptWalletViews* views = new KeptWalletViews();
    return *views;
}

}  // namespace ozra::app::public_api
