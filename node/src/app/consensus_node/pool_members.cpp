/*
 * Keeps the transaction and ticket pools in step with the set of outpoints their members reserve:
 * one pair of templates lets items in and out, and both sides derive the outpoints with
 * spent_outpoints.
 */
#include "app/consensus_node/node_state.hpp"

namespace ozra::app::consensus_node {

std::vector<consensus::OutPoint> spent_outpoints(const consensus::Transaction& transaction) {
    std::vector<consensus::OutPoint> outpoints;
    outpoints.reserve(transaction.inputs.size());
    for (const consensus::Input& input : transaction.inputs) outpoints.push_back(input.previous_output);
    return outpoints;
}

std::vector<consensus::OutPoint> spent_outpoints(const consensus::TicketTransaction& ticket) {
    std::vector<consensus::OutPoint> outpoints;
    outpoints.reserve(ticket.inputs.size());
    for (const consensus::TicketInput& input : ticket.inputs) outpoints.push_back(input.previous_output);
    return outpoints;
}

template <class Item>
void NodeState::enter_pool(FeeOrderedPool<Item>& pool, const Hash32& id, Item item, const EntryFee& fee,
                           const std::vector<Hash32>& evicted) {
    for (const Hash32& victim : evicted) {
        // leave_pool passes over an unknown id in silence, so a victim that is not pending has to
        // be caught here.
        if (!pool.contains(victim)) internal_fault("cheapest entry is pending");
        leave_pool(pool, victim);
    }
    // Read before the item is moved into the pool, which leaves nothing to read them from.
    const std::vector<consensus::OutPoint> outpoints = spent_outpoints(item);
    reserved_inputs_.insert(outpoints.begin(), outpoints.end());
    pool.insert(id, std::move(item), fee);
    ++mempool_revision_;
}

// Does not touch mempool_revision_: enter_pool raises it once for the whole change. A caller that
// only removes must raise it itself, or address_used keeps answering from the old pending set.
template <class Item>
void NodeState::leave_pool(FeeOrderedPool<Item>& pool, const Hash32& id) {
    const std::optional<Item> left = pool.remove(id);
    if (!left) return;
    // Frees the outpoint outright, which is right only while no two members reserve the same one.
    for (const consensus::OutPoint& outpoint : spent_outpoints(*left)) reserved_inputs_.erase(outpoint);
}

template void NodeState::enter_pool(FeeOrderedPool<consensus::Transaction>&, const Hash32&, consensus::Transaction,
                                    const EntryFee&, const std::vector<Hash32>&);
template void NodeState::enter_pool(FeeOrderedPool<consensus::TicketTransaction>&, const Hash32&,
                                    consensus::TicketTransaction, const EntryFee&, const std::vector<Hash32>&);

}  // namespace ozra::app::consensus_node
