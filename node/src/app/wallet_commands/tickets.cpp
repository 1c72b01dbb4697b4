/*
 * Turns a ticket request into a mining ticket: work out what it costs, select inputs, assemble the
 * unsigned ticket, sign it, and check it against the state. The assemble functions stop before
 * signing, so that a caller can sign later with sign_ticket, while the build functions run the
 * whole chain. The operator's ticket and the consolidating one share the same assembly and differ
 * in how inputs are selected and who receives the change. Assembly may move the wallet's change
 * cursor, and a failure after that leaves it to the caller to restore it.
 */
#include <span>

#include "app/wallet_commands/wallet.hpp"
#include "base/checked_math.hpp"
#include "consensus/signing.hpp"
#include "consensus/tickets.hpp"

namespace ozra::app::wallet_commands {

using consensus::ConsensusState;
using consensus::OutPoint;
using consensus::TicketTransaction;

namespace {

// The selected inputs must cover the budget and the fee together. The sum is checked because a
// wrapped one would look like a tiny amount and select too few inputs.
Outcome<std::uint64_t> ticket_need(const TicketRequest& request) {
    if (request.budget == 0 || request.fee == 0) return fail("ticket expenditure and fee must both be positive");
    const auto need = checked_add(request.budget, request.fee);
    if (!need) return fail("amount overflow");
    return *need;
}

}  // namespace

Outcome<TicketTransaction> Wallet::build_ticket(const ConsensusState& state, const std::set<OutPoint>& reserved,
                                                const TicketRequest& request) const {
    const std::uint64_t need = OZRA_TRY(ticket_need(request));
    const InputSelection selection = OZRA_TRY(select_inputs(state, reserved, need, MAX_TICKET_INPUTS, "This ticket"));
    // Passing no change owner makes the assembly draw a fresh change key if anything is left over.
    return build_ticket_from_inputs(state, request, need, selection.inputs, selection.total, std::nullopt);
}

Outcome<UnsignedTicket> Wallet::assemble_ticket(const ConsensusState& state, const std::set<OutPoint>& reserved,
                                                const TicketRequest& request) const {
    const std::uint64_t need = OZRA_TRY(ticket_need(request));
    const InputSelection selection = OZRA_TRY(select_inputs(state, reserved, need, MAX_TICKET_INPUTS, "This ticket"));
    return assemble_ticket_from_inputs(state, request, need, selection.inputs, selection.total, std::nullopt);
}

Outcome<TicketTransaction> Wallet::build_consolidating_ticket(const ConsensusState& state,
                                                              const std::set<OutPoint>& reserved,
                                                              const TicketRequest& request) const {
    const std::uint64_t need = OZRA_TRY(ticket_need(request));
    const InputSelection selection = OZRA_TRY(select_consolidating_inputs(state, reserved, need));
    // The change goes to the root address, so this path leaves the change cursor alone. The root
    // key is in the key cache, which lets later selections spend that change again.
    return build_ticket_from_inputs(state, request, need, selection.inputs, selection.total, key_address(root_key_));
}

Outcome<UnsignedTicket> Wallet::assemble_consolidating_ticket(const ConsensusState& state,
                                                              const std::set<OutPoint>& reserved,
                                                              const TicketRequest& request) const {
    const std::uint64_t need = OZRA_TRY(ticket_need(request));
    const InputSelection selection = OZRA_TRY(select_consolidating_inputs(state, reserved, need));
    return assemble_ticket_from_inputs(state, request, need, selection.inputs, selection.total,
                                       key_address(root_key_));
}

Outcome<UnsignedTicket> Wallet::assemble_ticket_from_inputs(const ConsensusState& state, const TicketRequest& request,
                                                            std::uint64_t need,
                                                            const std::vector<SelectedInput>& inputs,
                                                            std::uint64_t total,
                                                            const std::optional<Hash32>& change_owner) const {
    UnsignedTicket out;
    TicketTransaction& ticket = out.ticket;
    ticket.inputs.reserve(inputs.size());
    // The signature starts empty, and the public key is what sign_ticket later uses to find the
    // signing key. The private keys in the selection are not carried into the unsigned ticket.
    for (const SelectedInput& input : inputs)
        ticket.inputs.push_back(consensus::TicketInput{input.outpoint, input.key.public_key(), {}});
    // With a budget of 100, a fee of 5 and inputs worth 130, the change is 25. When the inputs
    // match the need exactly there is no change, and no change key is used up.
    if (total > need) {
        // Only a fresh change key is held: the root address may take any
        // number of changes.
        if (!change_owner) out.change_owner = key_address(fresh_change_key(state));
        ticket.change = consensus::Output{change_owner ? *change_owner : *out.change_owner, total - need};
    }
    ticket.version = consensus::TICKET_VERSION;
    ticket.budget = request.budget;
    ticket.duration = request.duration;
    ticket.mining_public_key = request.mining_public_key;
    ticket.lottery_seed = request.lottery_seed;

    // Looks the values up in the state again, in input order, because signing needs them and may
    // happen when the state is no longer at hand. A failure here can come after the cursor has
    // moved; prepare and submit_built then set it back.
    out.spent = OZRA_TRY(spent_values(state, ticket.inputs, "missing ticket input"));
    return out;
}

Outcome<TicketTransaction> Wallet::sign_ticket(const UnsignedTicket& unsigned_ticket) const {
    // Works on a copy, so the unsigned ticket stays as it was and could be signed again.
    TicketTransaction ticket = unsigned_ticket.ticket;
    // The digests are prepared once for the whole ticket, then asked for by input index. This
    // relies on `spent` having the same order as the inputs.
    const auto digests = ticket.signing_digests(unsigned_ticket.spent);
    if (!digests) return Unexpected{Error(digests.error())};
    for (std::size_t j = 0; j < ticket.inputs.size(); ++j) {
        consensus::TicketInput& input = ticket.inputs[j];
        // Looks the key up in the cache by the address of its public key, so signing needs neither
        // the state nor the selection.
        const auto key = key_for_public_key(input.public_key);
        if (!key) return fail("selected ticket input key is unavailable");
        const auto digest = digests->digest(j);
        if (!digest) return Unexpected{Error(digest.error())};
        const auto signature = key->sign(*digest);
        input.signature.assign(signature.begin(), signature.end());
    }
    return ticket;
}

Outcome<TicketTransaction> Wallet::build_ticket_from_inputs(const ConsensusState& state, const TicketRequest& request,
                                                            std::uint64_t need,
                                                            const std::vector<SelectedInput>& inputs,
                                                            std::uint64_t total,
                                                            const std::optional<Hash32>& change_owner) const {
    const UnsignedTicket assembled =
        OZRA_TRY(assemble_ticket_from_inputs(state, request, need, inputs, total, change_owner));
    TicketTransaction ticket = OZRA_TRY(sign_ticket(assembled));
    // Checks the signed ticket as a batch of one, so a ticket the consensus rules refuse is
    // reported here and not returned to the caller.
    const auto checked = consensus::validate_pending_tickets(state, std::span<const TicketTransaction>(&ticket, 1));
    if (!checked) return Unexpected{Error(checked.error())};
    return ticket;
}

}  // namespace ozra::app::wallet_commands
