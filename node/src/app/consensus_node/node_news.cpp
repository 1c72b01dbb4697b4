/*
 * Leaves a short note for each successful admission or connected block, and turns the notes into
 * events when a hold ends. A note carries an id or hash instead of the object, which
 * take_after_release looks up again, so an entry that has gone by then yields no event. That
 * method also resets the per-hold state, so it has to run once for each hold.
 */
#include <utility>

#include "app/consensus_node/node_state.hpp"
#include "consensus/types.hpp"

namespace ozra::app::consensus_node {

Outcome<std::uint64_t> NodeState::submit_transaction(consensus::Transaction transaction) {
    const bool noted = noting();
    // Taken before the move below gives the transaction away, and skipped when nobody would use
    // it.
    const Hash32 id = noted ? consensus::transaction_id(transaction) : Hash32{};
    auto fee = admit_transaction(std::move(transaction));
    if (fee && noted) noted_.push_back({Noted::Kind::transaction, id, {}});
    return fee;
}

Outcome<std::uint64_t> NodeState::submit_ticket(consensus::TicketTransaction ticket) {
    const bool noted = noting();
    const Hash32 id = noted ? ticket.id() : Hash32{};
    auto fee = admit_ticket(std::move(ticket));
    if (fee && noted) noted_.push_back({Noted::Kind::ticket, id, {}});
    return fee;
}

Outcome<bool> NodeState::submit_candidate(consensus::Sidecar candidate) {
    const bool noted = noting();
    const Hash32 hash = noted ? candidate.header.hash() : Hash32{};
    const CandidateKey key = CandidateKey::of(candidate);
    auto changed = admit_candidate(std::move(candidate));
    // Success alone is not enough: a candidate that changed nothing gives false and leaves no
    // note. The key is stored because the pool is searched by key, not by hash.
    if (changed && *changed && noted) noted_.push_back({Noted::Kind::candidate, hash, key});
    return changed;
}

void NodeState::note_block_connected(const Hash32& block_hash, const Hash32& former_tip) {
    if (!noting()) return;
    // Only the first block of a hold sets this, so moves from A to B to C are reported as one
    // change from A to C.
    if (!news_tip_before_) news_tip_before_ = former_tip;
    noted_.push_back({Noted::Kind::block, block_hash, {}});
}

PendingNews NodeState::take_after_release() {
    // The resets come before the early return, so a hold without notes leaves nothing behind for
    // the next one either.
    verdicts_.clear();
    std::vector<Noted> noted = std::exchange(noted_, {});
    const std::optional<Hash32> tip_before = std::exchange(news_tip_before_, std::nullopt);
    news_from_peer_ = false;
    if (noted.empty()) return {};

    auto news = std::make_shared<NodeNews>();
    for (const Noted& note : noted) {
        switch (note.kind) {
        case Noted::Kind::transaction:
            if (const auto it = transactions_.items().find(note.id); it != transactions_.items().end())
                news->events.emplace_back(TransactionAdmitted{it->second});
            break;
        case Noted::Kind::ticket:
            if (const auto it = tickets_.items().find(note.id); it != tickets_.items().end())
                news->events.emplace_back(TicketAdmitted{it->second});
            break;
        case Noted::Kind::candidate:
            // A key may by now lead to a replacement. If Y replaced X within the hold, the hash
            // test drops X's note and Y's own note reports Y.
            if (const auto it = candidate_pool_.find(note.key);
                it != candidate_pool_.end() && it->second.sidecar.header.hash() == note.id)
                news->events.emplace_back(CandidateAdmitted{it->second.sidecar});
            break;
        case Noted::Kind::block:
            if (const consensus::BlockRef block = chain_.block(note.id))
                news->events.emplace_back(BlockConnected{*block});
            break;
        }
    }
    // A tip that moved away and came back within the hold gives no event.
    if (tip_before && *tip_before != chain_.tip_hash())
        news->events.emplace_back(TipChanged{*tip_before, chain_.tip_hash()});
    // An empty PendingNews locks nothing, while the one built below holds the channel's order
    // mutex until it is called or destroyed.
    if (news->events.empty()) return {};
    return PendingNews(news_, std::move(news));
}

}  // namespace ozra::app::consensus_node
