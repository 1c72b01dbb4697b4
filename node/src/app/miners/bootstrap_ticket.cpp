#include "app/miners/bootstrap_ticket.hpp"

#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "consensus/bootstrap.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::miners {

bool bootstrap_ticket_due(const consensus::ConsensusState& tip, bool tickets_pending) {
    if (tip.minted != BOOTSTRAP_MINTED_SUPPLY) return false;
    if (!tip.tracked_tickets.empty() || tickets_pending) return false;
    const Hash32 address = consensus::tagged_hash(consensus::tags::ADDRESS, consensus::bootstrap_public_key());
    for (const auto& [outpoint, output] : tip.utxos)
        if (output.owner == address) return true;
    return false;
}

Outcome<std::optional<BootstrapSubmitted>> submit_bootstrap_ticket(consensus_node::Node& node,
                                                                   const wallet_commands::Wallet& wallet) {
    if (!bootstrap_ticket_due(node.tip_state(), !node.ticket_pool().empty())) return std::optional<BootstrapSubmitted>{};
    const wallet_commands::Wallet payer{
        adapters::consensus_wallet_store::SigningKey(wallet_commands::Seed(consensus::BOOTSTRAP_TICKET_SEED.data()))};
    const Hash32 miner = wallet.root_key().public_key();
    const wallet_commands::TicketRequest request{miner,
                                                 consensus::tagged_hash(BOOTSTRAP_LOTTERY_TAG, miner),
                                                 BOOTSTRAP_TICKET_BUDGET, BOOTSTRAP_TICKET_DURATION,
                                                 BOOTSTRAP_TICKET_FEE};
    const auto submitted = OZRA_TRY(payer.submit_ticket(node, request));
    const bool found = node.ticket_pool().contains(submitted.id);
    return std::optional<BootstrapSubmitted>{BootstrapSubmitted{submitted.id, found}};
}

}  // namespace ozra::app::miners
