#include "app/consensus_node/caches.hpp"

#include <algorithm>

#include "base/checked_math.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::consensus_node {

void ConfirmedAddresses::note_block(const consensus::HeartbeatBlock& block) {
    const std::uint64_t height = block.header.height;
    auto note = [&](const Hash32& address) {
        if (first_use_.try_emplace(address, height).second) by_height_.emplace_back(height, address);
    };
    note(consensus::key_address(block.header.miner_public_key));
    for (const consensus::RewardShare& share : block.header.reward_split) note(share.address);
    for (const consensus::TicketTransaction& ticket : block.tickets) {
        note(consensus::key_address(ticket.mining_public_key));
        if (ticket.change) note(ticket.change->owner);
    }
    if (block.sidecar) {
        for (const consensus::Transaction& tx : block.sidecar->transactions) {
            for (const consensus::Output& output : tx.outputs) note(output.owner);
        }
    }
}

void ConfirmedAddresses::forget_above(std::uint64_t height) {
    while (!by_height_.empty() && by_height_.back().first > height) {
        first_use_.erase(by_height_.back().second);
        by_height_.pop_back();
    }
}

void ConfirmedAddresses::clear() {
    first_use_.clear();
    by_height_.clear();
}

TopBalances rank_balances(const consensus::ConsensusState& state) {
    std::unordered_map<Hash32, AddressBalance, Hash32Hasher> by_owner;
    for (const auto& [outpoint, output] : state.utxos) {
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
        return a.address < b.address;
    };
    const std::size_t kept = std::min(rows.size(), TOP_BALANCE_ROWS);
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(), before);
    rows.resize(kept);
    return TopBalances{std::move(rows), static_cast<std::uint64_t>(by_owner.size())};
}

}  // namespace ozra::app::consensus_node
