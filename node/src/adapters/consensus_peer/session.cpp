/*
 * Adds a transaction to the session's cache and then evicts from the front of cache_order until
 * both limits hold, keeping the map, the order queue and the byte total in step.
 */
#include "adapters/consensus_peer/session.hpp"

namespace ozra::adapters::consensus_peer {

void PeerSession::cache_transaction(consensus::Transaction transaction) {
    const Hash32 id = consensus::transaction_id(transaction);
    if (cached_transactions.contains(id)) return;
    // Eviction must subtract this same measure, or cached_bytes would drift away from the
    // contents.
    cached_bytes += transaction.canonical(true).size();
    cached_transactions.emplace(id, std::move(transaction));
    cache_order.push_back(id);
    while (cached_transactions.size() > MAX_CACHED_TRANSACTIONS || cached_bytes > MAX_CACHED_BYTES) {
        if (cache_order.empty()) break;
        const Hash32 oldest = cache_order.front();
        cache_order.pop_front();
        const auto found = cached_transactions.find(oldest);
        if (found == cached_transactions.end()) continue;
        cached_bytes -= found->second.canonical(true).size();
        cached_transactions.erase(found);
    }
}

}  // namespace ozra::adapters::consensus_peer
