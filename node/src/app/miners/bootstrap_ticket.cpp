/*
 * Spends the genesis payout into the first ticket. One hold of the node mutex checks that the
 * ticket is due, chooses it and takes a snapshot of the tip; signing and checking then run with
 * the mutex free, and a second hold hands in the verdict and the signed ticket. Errors from these
 * stages go back to the caller, while a ticket that is not due is an empty success.
 */
#include "app/miners/bootstrap_ticket.hpp"

#include <memory>
#include <utility>

#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "app/consensus_node/check_outside.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "consensus/bootstrap.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::miners {

bool bootstrap_ticket_due(const consensus::ConsensusState& tip, bool tickets_pending) {
    if (tip.minted != BOOTSTRAP_MINTED_SUPPLY) return false;
    if (!tip.tracked_tickets.empty() || tickets_pending) return false;
    // The cheap tests come first; hashing the address and walking the unspent outputs are left for
    // a chain that passed them.
    const Hash32 address = consensus::tagged_hash(consensus::tags::ADDRESS, consensus::bootstrap_public_key());
    for (const auto& [outpoint, output] : tip.utxos)
        if (output.owner == address) return true;
    return false;
}

boost::asio::awaitable<Outcome<std::optional<BootstrapSubmitted>>> submit_bootstrap_ticket(
    node_tasks::SharedNode node, Hash32 miner_public_key) {
    using Submitted = std::optional<BootstrapSubmitted>;
    // Shared, because the signing job keeps its own reference to the wallet.
    const auto payer = std::make_shared<const wallet_commands::Wallet>(
        adapters::consensus_wallet_store::SigningKey(wallet_commands::Seed(consensus::BOOTSTRAP_TICKET_SEED.data())));
    // Budget and fee use up the payout exactly: 99,000,000 + 1,000,000 = 100,000,000, with nothing
    // left over.
    const wallet_commands::TicketRequest request{miner_public_key,
                                                 consensus::tagged_hash(BOOTSTRAP_LOTTERY_TAG, miner_public_key),
                                                 BOOTSTRAP_TICKET_BUDGET, BOOTSTRAP_TICKET_DURATION,
                                                 BOOTSTRAP_TICKET_FEE};
    std::optional<wallet_commands::PreparedTicket> prepared;
    consensus_node::TipSnapshot tip;
    {
        auto held = co_await node->lock();
        if (!bootstrap_ticket_due(held->tip_state(), !held->ticket_pool().empty())) co_return Submitted{};
        auto chosen = payer->prepare_ticket(*held, request);
        if (!chosen) co_return Unexpected{std::move(chosen).error()};
        prepared.emplace(std::move(*chosen));
        // Ticket and tip are read in one hold, so the check outside works on the same state the
        // ticket was chosen from.
        tip = held->tip_snapshot();
    }
    auto sign_job = [payer, chosen = std::make_shared<const wallet_commands::UnsignedTicket>(prepared->ticket)] {
        return payer->sign_ticket(*chosen);
    };
    auto checking = consensus_node::sign_and_check_outside(std::move(sign_job), std::move(tip));
    auto checked = co_await std::move(checking);

    auto held = co_await node->lock();
    if (!checked.item) co_return Unexpected{std::move(checked.item).error()};
    held->offer_verdict(std::move(*checked.verdict));
    // The id is taken before the item is moved away.
    const Hash32 id = checked.item->id();
    auto admitted = held->submit_ticket(std::move(*checked.item));
    if (!admitted) co_return Unexpected{std::move(admitted).error()};
    co_return Submitted{BootstrapSubmitted{id, held->ticket_pool().contains(id)}};
}

}  // namespace ozra::app::miners
