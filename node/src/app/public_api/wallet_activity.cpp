/*
 * Builds a wallet's pending rows by asking the index for candidate ids, looking each one up in the
 * pool and letting the explorer's classifier decide whether it gives a row.
 */
#include "app/public_api/wallet_activity.hpp"

namespace ozra::app::public_api {

std::vector<explorer::WalletActivityItem> indexed_pending_activity(
    const explorer::AddressSet& addresses, const consensus::ConsensusState& tip, const PendingSpenderIndex& spenders,
    const std::map<Hash32, consensus::Transaction>& transactions,
    const std::map<Hash32, consensus::TicketTransaction>& tickets) {
    const std::vector<Hash32> set(addresses.begin(), addresses.end());
    std::vector<explorer::WalletActivityItem> rows;
    // No input values are supplied for pending transfers; the classifier is handed the tip state
    // instead.
    const explorer::InputValues none;
    for (const Hash32& id : spenders.transactions_touching(set, true)) {
        const auto member = transactions.find(id);
        // An id the pool does not hold is passed over, so the map is never dereferenced at its
        // end.
        if (member == transactions.end()) continue;
        auto row = explorer::transaction_activity(addresses, member->second, &tip, none, std::nullopt, std::nullopt);
        if (row) rows.push_back(std::move(*row));
    }
    for (const Hash32& id : spenders.tickets_spending(set)) {
        const auto member = tickets.find(id);
        if (member == tickets.end()) continue;
        auto row = explorer::ticket_activity(addresses, member->second, std::nullopt, std::nullopt);
        if (row) rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace ozra::app::public_api
