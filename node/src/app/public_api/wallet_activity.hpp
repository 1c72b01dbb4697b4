#pragma once
// The pending part of a wallet's activity with the pending-spender index:
// only the transactions that spend from or pay to the wallet's addresses, and
// the tickets that spend from them, are classified; the others would give no
// row, so the rows are those of classifying the whole mempool.

#include <map>
#include <vector>

#include "app/explorer/wallet_activity.hpp"
#include "app/public_api/pending_spenders.hpp"
#include "consensus/types.hpp"

namespace ozra::app::public_api {

// Transfers (ascending id), then tickets (ascending id). `spenders` must be
// refreshed to the pools' revision.
std::vector<explorer::WalletActivityItem> indexed_pending_activity(
    const explorer::AddressSet& addresses, const consensus::ConsensusState& tip, const PendingSpenderIndex& spenders,
    const std::map<Hash32, consensus::Transaction>& transactions,
    const std::map<Hash32, consensus::TicketTransaction>& tickets);

}  // namespace ozra::app::public_api
