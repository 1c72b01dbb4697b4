/*
 * Checks mining tickets against a state and gathers what they would change, without changing the
 * state. check_ticket_batch computes the ids and the subsidy once, then runs check_ticket on each
 * ticket with one shared TicketBatch that collects spent inputs, fees, change and tracked tickets.
 * The state transition applies that batch itself, while validate_pending_tickets only looks for
 * collisions and returns the fees. ticket_fee and tracked_ticket_capacity answer with an empty
 * optional, not an error, when there is no result.
 */
#include "consensus/tickets.hpp"

#include <limits>

#include "base/checked_math.hpp"
#include "consensus/checked.hpp"
#include "consensus/hashing.hpp"
#include "consensus/signing.hpp"
#include "consensus/transition_payouts.hpp"

namespace ozra::consensus {
namespace {

// Adds to the batch as it goes, so a ticket that fails late may leave its inputs in batch.spent.
// That does no harm because check_ticket_batch drops the whole batch on the first error.
CStatus check_ticket(const ConsensusState& state, std::uint64_t height, std::uint64_t subsidy,
                     const TicketTransaction& ticket, const Hash32& id, TicketBatch& batch) {
    if (ticket.version != TICKET_VERSION || ticket.inputs.empty()) return invalid("invalid ticket shape");
    if (ticket.duration < MIN_TICKET_DURATION || ticket.duration > MAX_TICKET_DURATION)
        return invalid("ticket duration out of range");
    if (ticket.budget < OZRA_TRY(minimum_ticket_budget(subsidy, ticket.duration)))
        return invalid("ticket budget below consensus minimum");
    if (ticket.change && ticket.change->value == 0) return invalid("zero-valued ticket change");

    std::vector<const Output*> spent_outputs;
    // Collected for all inputs before any signature is checked, since every input's digest covers
    // the values of all of them.
    std::vector<std::uint64_t> spent_values;
    spent_outputs.reserve(ticket.inputs.size());
    spent_values.reserve(ticket.inputs.size());
    for (const TicketInput& input : ticket.inputs) {
        const Output* output = state.utxos.find(input.previous_output);
        if (!output) return invalid("missing ticket input");
        spent_outputs.push_back(output);
        spent_values.push_back(output->value);
    }
    const SigningDigests digests = OZRA_TRY(ticket.signing_digests(spent_values));

    for (std::size_t i = 0; i < ticket.inputs.size(); ++i) {
        const TicketInput& input = ticket.inputs[i];
        // The set is shared by the batch, so this catches an outpoint repeated within one ticket
        // as well as one used by two tickets.
        if (!batch.spent.insert(input.previous_output).second) return invalid("duplicate input in ticket batch");
        if (key_address(input.public_key) != spent_outputs[i]->owner) return invalid("ticket input owner mismatch");
        const Hash32 digest = OZRA_TRY(digests.digest(i));
        OZRA_TRY(verify_signature(input.public_key, digest, input.signature));
    }

    // A missing input was refused above, so an empty result here means that the sum overflowed or
    // the inputs fall short.
    const std::optional<std::uint64_t> fee = ticket_fee(state.utxos, ticket);
    if (!fee) return invalid("ticket inputs do not cover budget and change");
    if (*fee == 0) return invalid("ticket inclusion fee must be positive");
    batch.fees = OZRA_TRY(checked_add(batch.fees, *fee));

    if (ticket.change) batch.change_outputs.emplace_back(OutPoint{id, 0}, *ticket.change);
    batch.tracked.push_back(TrackedTicket{.id = id,
                                          .mining_public_key = ticket.mining_public_key,
                                          .lottery_seed = ticket.lottery_seed,
                                          .start_height = height,
                                          .budget = ticket.budget,
                                          .duration = ticket.duration});
    return {};
}

}  // namespace

CResult<std::uint64_t> minimum_ticket_budget(std::uint64_t next_subsidy, std::uint64_t duration) {
    const std::uint64_t life = OZRA_TRY(checked_add(duration, TICKET_RELEASE_EXTRA_BLOCKS));
    const std::uint64_t product = OZRA_TRY(checked_mul(next_subsidy, life));
    // Adding the divisor less one rounds the division up. For a subsidy of 409,600,001 and a life
    // of 100 blocks the product is 40,960,000,100, which gives 1,000,001 and not 1,000,000.
    const std::uint64_t minimum = OZRA_TRY(checked_add(product, TICKET_BUDGET_DIVISOR - 1)) / TICKET_BUDGET_DIVISOR;
    return std::max(minimum, MIN_TICKET_BUDGET);
}

CResult<TicketBatch> check_ticket_batch(const ConsensusState& state, std::uint64_t height,
                                        std::span<const TicketTransaction> tickets) {
    std::vector<Hash32> ids;
    ids.reserve(tickets.size());
    for (const TicketTransaction& ticket : tickets) ids.push_back(ticket.id());
    // The comparison is strict, so two equal ids in a row fail too and the ids of a batch are
    // distinct.
    for (std::size_t i = 1; i < ids.size(); ++i)
        if (!(ids[i - 1] < ids[i])) return invalid("mining tickets are not in canonical order");

    if (state.minted > MAX_MONEY) return invalid("minted supply exceeds MAX_MONEY");
    const std::uint64_t subsidy = ledger_subsidy(state.minted, state.ledger_blocks);

    TicketBatch batch;
    for (std::size_t i = 0; i < tickets.size(); ++i)
        OZRA_TRY(check_ticket(state, height, subsidy, tickets[i], ids[i], batch));
    return batch;
}

CResult<std::uint64_t> validate_pending_tickets(const ConsensusState& state,
                                                std::span<const TicketTransaction> tickets) {
    const std::uint64_t child_height = OZRA_TRY(checked_add(state.height, 1));
    const TicketBatch batch = OZRA_TRY(check_ticket_batch(state, child_height, tickets));
    std::set<OutPoint> seen_changes;
    for (const auto& [outpoint, output] : batch.change_outputs) {
        // An outpoint that the batch itself spends does not collide, because the transition erases
        // spent outputs before it inserts the change.
        const bool collides = state.utxos.contains(outpoint) && !batch.spent.contains(outpoint);
        if (!seen_changes.insert(outpoint).second || collides) return invalid("duplicate ticket change ID");
    }
    std::set<Hash32> seen_ids;
    for (const TrackedTicket& ticket : batch.tracked) {
        if (!seen_ids.insert(ticket.id).second || state.tracked_tickets.contains(ticket.id))
            return invalid("duplicate tracked ticket ID");
    }
    return batch.fees;
}

std::optional<std::uint64_t> ticket_fee(const UtxoMap& utxos, const TicketTransaction& ticket) {
    std::uint64_t total = 0;
    for (const TicketInput& input : ticket.inputs) {
        const Output* output = utxos.find(input.previous_output);
        if (!output || !add_into(total, output->value)) return std::nullopt;
    }
    const std::uint64_t change = ticket.change ? ticket.change->value : 0;
    // Change is compared first so that total - change cannot wrap below zero. With inputs of 100
    // and change of 30, a budget of 65 leaves a fee of 5, while a budget of 71 gives no result.
    if (change > total || ticket.budget > total - change) return std::nullopt;
    return total - change - ticket.budget;
}

std::optional<std::uint64_t> tracked_ticket_capacity(const ConsensusState& state) {
    if (state.height == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    const std::uint64_t child = state.height + 1;
    std::uint64_t playing = 0;
    for (const auto& [id, ticket] : state.tracked_tickets) {
        if (ticket.start_height > child) return std::nullopt;
        // A ticket makes its last payment in the block at start + duration + 8.
        std::uint64_t last_height = ticket.start_height;
        // A ticket whose last payment falls in the child block frees its place for that same
        // block. One started at 100 with duration 50 ends at 158, so it is not counted when the
        // child is 158. If the sum overflows, the ticket counts as still playing.
        const bool finishes = add_into(last_height, ticket.duration) &&
                              add_into(last_height, TICKET_RELEASE_EXTRA_BLOCKS - 1) && last_height == child;
        if (!finishes) ++playing;
    }
    // At or over the cap the answer is 0, as the subtraction would wrap.
    return playing >= MAX_TRACKED_TICKETS ? 0 : MAX_TRACKED_TICKETS - playing;
}

}  // namespace ozra::consensus
