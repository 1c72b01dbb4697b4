#pragma once
// The operator's quote for a mining ticket of a chosen duration: the next
// Ledger reward, the minimum budgets at it and after a Ledger block in the
// same Heartbeat, the automatic policy's budget for the wallet and the other
// keys' lottery weight. Computed on the locked node with the wallet state's
// read lock taken inside the node mutex, so it describes one tip and mempool.

#include <cstdint>
#include <string>

#include "app/consensus_node/node_state.hpp"
#include "app/operator_api/refusal.hpp"
#include "app/wallet_commands/wallet.hpp"

namespace ozra::app::operator_api {

struct MiningTicketQuoteQuery {
    std::uint64_t duration = 0;
};

// 400 for a duration outside 1 .. 1,440, before the node mutex is taken.
Answer<void> check_quote_duration(std::uint64_t duration);

// `wallet` is null while the wallet is locked.
Answer<std::string> ticket_quote_json(const consensus_node::NodeState& node, const wallet_commands::Wallet* wallet,
                                      std::uint64_t duration);

}  // namespace ozra::app::operator_api
