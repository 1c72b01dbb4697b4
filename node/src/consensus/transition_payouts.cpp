/*
 * Computes what each block mints, releases and pays out, in whole units with nothing lost to
 * rounding. A ticket's budget is spread by one shared plan, from which both the release of a
 * single block and the running total are derived, so the two must stay in step. The monetary total
 * adds the unreleased part of each tracked budget to the unspent outputs. All sums are integers,
 * and overflow comes back as an error.
 */
#include "consensus/transition_payouts.hpp"

#include <limits>

#include "consensus/checked.hpp"
#include "consensus/hashing.hpp"

namespace ozra::consensus {

std::uint64_t ledger_subsidy(std::uint64_t minted, std::uint64_t ledger_blocks) {
    if (minted >= MAX_MONEY) return 0;
    const std::uint64_t rest = MAX_MONEY - minted;
    // Up to this bound the shift is at most 32, which still leaves a subsidy of 1 before the cap
    // by the rest.
    if (ledger_blocks > LAST_HALVING_LEDGER_BLOCK) return rest;
    const std::uint64_t halvings = ledger_blocks / SUBSIDY_HALVING_INTERVAL;
    return std::min(rest, INITIAL_LEDGER_SUBSIDY >> halvings);
}

namespace {

struct ReleasePlan {
    std::uint64_t age;
    std::uint64_t blocks;  // duration + 9
    std::uint64_t per_block;
    std::uint64_t remainder;
};

// The divisor is at least 9, even for a zero duration, because the addition is checked for
// overflow.
CResult<ReleasePlan> release_plan(const TrackedTicket& ticket, std::uint64_t height) {
    if (ticket.start_height > height) return arithmetic_error();
    const std::uint64_t blocks = OZRA_TRY(checked_add(ticket.duration, TICKET_RELEASE_EXTRA_BLOCKS));
    return ReleasePlan{height - ticket.start_height, blocks, ticket.budget / blocks, ticket.budget % blocks};
}

}  // namespace

CResult<std::uint64_t> ticket_release(const TrackedTicket& ticket, std::uint64_t height) {
    const ReleasePlan plan = OZRA_TRY(release_plan(ticket, height));
    if (plan.age >= plan.blocks) return std::uint64_t{0};
    // The first blocks carry the remainder: budget 25 over 10 blocks pays 3 at ages 0 to 4 and 2
    // at ages 5 to 9.
    return plan.per_block + (plan.age < plan.remainder ? 1 : 0);
}

CResult<std::uint64_t> ticket_released_total(const TrackedTicket& ticket, std::uint64_t height) {
    const ReleasePlan plan = OZRA_TRY(release_plan(ticket, height));
    if (plan.age >= plan.blocks) return invalid("ticket processed count out of range");
    // age + 1 <= blocks, so the product is at most the budget.
    const std::uint64_t paid_blocks = plan.age + 1;
    // Closed form of the releases so far: in that example age 6 gives 2 * 7 + min(5, 7) = 19.
    return plan.per_block * paid_blocks + std::min(plan.remainder, paid_blocks);
}

CResult<std::uint64_t> ConsensusState::monetary_total() const {
    // The map keeps the sum of its values as they change. Adding them one by
    // one overflows exactly when their whole sum does, none being negative.
    const unsigned __int128 held = utxos.total();
    if (held > std::numeric_limits<std::uint64_t>::max()) return arithmetic_error();
    auto total = static_cast<std::uint64_t>(held);
    for (const auto& [id, ticket] : tracked_tickets) {
        // A ticket still tracked past its last payment fails the whole total, so it must be gone
        // from the map by then.
        const std::uint64_t released = OZRA_TRY(ticket_released_total(ticket, height));
        const std::uint64_t unreleased = OZRA_TRY(checked_sub(ticket.budget, released));
        total = OZRA_TRY(checked_add(total, unreleased));
    }
    return total;
}

CResult<std::vector<std::pair<std::uint32_t, Output>>> heartbeat_payout_outputs(
    const Hash32& miner_public_key, std::span<const RewardShare> reward_split, std::uint64_t amount) {
    std::vector<std::pair<std::uint32_t, Output>> outputs;
    outputs.reserve(reward_split.size() + 1);
    std::uint64_t rest = amount;
    for (std::size_t k = 0; k < reward_split.size(); ++k) {
        const unsigned __int128 quotient =
            static_cast<unsigned __int128>(amount) * reward_split[k].basis_points / MAX_REWARD_BASIS_POINTS;
        // Keeps the subtraction from wrapping: of 100, shares of 6000 and 5000 take 60, then 50
        // exceeds the 40 left.
        if (quotient > UINT64_MAX || quotient > rest) return arithmetic_error();
        const auto part = static_cast<std::uint64_t>(quotient);
        rest -= part;
        if (part != 0) {
            const std::uint32_t index = OZRA_TRY(checked_u32(k));
            outputs.emplace_back(index, Output{reward_split[k].address, part});
        }
    }
    if (rest > 0) {
        // The miner's index follows all shares, including those that rounded to 0.
        const std::uint32_t index = OZRA_TRY(checked_u32(reward_split.size()));
        outputs.emplace_back(index, Output{key_address(miner_public_key), rest});
    }
    return outputs;
}

}  // namespace ozra::consensus
