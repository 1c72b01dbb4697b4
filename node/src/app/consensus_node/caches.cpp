/*
 * Gathers the addresses a block names for the index of first uses, and ranks the owners of unspent
 * outputs by balance.
 */
#include "app/consensus_node/caches.hpp"

#include <algorithm>

#include "base/checked_math.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::consensus_node {

// The list can name an address twice, as when the miner also has a reward share; it is passed on
// without removing duplicates.
std::size_t ConfirmedAddresses::note_block(const consensus::HeartbeatBlock& block) {
    std::vector<Hash32> named;
    named.push_back(consensus::key_address(block.header.miner_public_key));
    for (const consensus::RewardShare& share : block.header.reward_split) named.push_back(share.address);
    for (const consensus::TicketTransaction& ticket : block.tickets) {
        named.push_back(consensus::key_address(ticket.mining_public_key));
        if (ticket.change) named.push_back(ticket.change->owner);
    }
    if (block.sidecar) {
        for (const consensus::Transaction& tx : block.sidecar->transactions) {
            for (const consensus::Output& output : tx.outputs) named.push_back(output.owner);
        }
    }
    return first_uses_.note(block.header.height, named);
}

TopBalances rank_balances(const consensus::ConsensusState& state) {
    std::unordered_map<Hash32, AddressBalance, Hash32Hasher> by_owner;
    for (const auto& [outpoint, output] : state.utxos) {
        // A new owner's row starts at zero, so outputs of 5 and 7 to one owner end as balance 12
        // with 2 outputs.
        AddressBalance& row = by_owner[output.owner];
        row.address = output.owner;
        row.balance = saturating_add(row.balance, output.value);
        ++row.outputs;
    }
    std::vector<AddressBalance> rows;
    rows.reserve(by_owner.size());
    for (auto& entry : by_owner) rows.push_back(entry.second);
    auto before = [](const AddressBalance& a, const AddressBalance& b) {
        if (a.balance != b.balance) return a.balance > b.balance;
        // Each address has one row, so this tie-break makes the order total and the map's
        // per-process hash order never shows in the result.
        return a.address < b.address;
    };
    // With 250 owners 100 rows are sorted and kept; with 30, all of them.
    const std::size_t kept = std::min(rows.size(), TOP_BALANCE_ROWS);
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(), before);
    rows.resize(kept);
    // Counts every owner, including those cut from the list.
    return TopBalances{std::move(rows), static_cast<std::uint64_t>(by_owner.size())};
}

}  // namespace ozra::app::consensus_node
