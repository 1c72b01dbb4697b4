/*
 * Answers a quote request in two steps: a duration check that needs no node state, then a JSON
 * body computed from a single tip. The body derives the minimum budget twice, at the next Ledger
 * reward and at the reward one Ledger block later, and recommends the larger. With a wallet, the
 * automatic budget is further limited by what the wallet can put into a ticket. Nothing is written
 * until every figure is known, so a refusal leaves no partial JSON. The node reference is read
 * throughout, so the caller must keep the node locked for the whole call.
 */
#include "app/operator_api/ticket_quote.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "app/mining_policy/ticket_budget.hpp"
#include "consensus/checked.hpp"
#include "consensus/transition_payouts.hpp"
#include "json/writer.hpp"

namespace ozra::app::operator_api {

using mining_policy::MAX_TICKET_DURATION;
using mining_policy::MINIMUM_BUDGET_DIVISOR;
using mining_policy::TICKET_BUDGET_FLOOR;

namespace {

// max(ceil(reward × (duration + 9) / 40,960), 1,000,000); none on overflow.
std::optional<std::uint64_t> minimum_budget(std::uint64_t reward, std::uint64_t duration) {
    // The product is formed in 128 bits and adding the divisor less one makes the division round
    // up. A reward of 5,000,000,000 at duration 1 gives 50,000,000,000 / 40,960 = 1,220,703.1, so
    // 1,220,704; a reward of 1,000,000,000 gives 244,141, which the floor lifts to 1,000,000.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(reward) * (duration + 9) + (MINIMUM_BUDGET_DIVISOR - 1);
    // The limit applies to the scaled product before the division, so a product above 64 bits
    // yields nothing even where the quotient would fit.
    if (scaled > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(scaled) / MINIMUM_BUDGET_DIVISOR, TICKET_BUDGET_FLOOR);
}

}  // namespace

Answer<void> check_quote_duration(std::uint64_t duration) {
    // The upper bound also keeps `duration + 9` in minimum_budget far from wrapping, which that
    // function does not check itself.
    if (duration == 0 || duration > MAX_TICKET_DURATION)
        return refuse(400, "duration must be between 1 and " + std::to_string(MAX_TICKET_DURATION) + " Heartbeats");
    return {};
}

Answer<std::string> ticket_quote_json(const consensus_node::NodeState& node, const wallet_commands::Wallet* wallet,
                                      std::uint64_t duration) {
    const consensus::ConsensusState& tip = node.tip_state();
    if (tip.minted > consensus::MAX_MONEY) return refuse(500, "cannot calculate next Ledger reward");
    const std::uint64_t reward = consensus::ledger_subsidy(tip.minted, tip.ledger_blocks);
    const auto current_minimum = minimum_budget(reward, duration);
    if (!current_minimum) return refuse(500, "cannot calculate next Ledger reward");
    // The second subsidy is asked for at `ledger_blocks + 1`, which would wrap to 0 at the maximum
    // count.
    if (tip.ledger_blocks == std::numeric_limits<std::uint64_t>::max())
        return refuse(500, "Ledger block count overflow");
    // This test must precede the MAX_MONEY one: a wrapped sum would be small and pass it.
    if (tip.minted > std::numeric_limits<std::uint64_t>::max() - reward) return refuse(500, "minted supply overflow");
    if (tip.minted + reward > consensus::MAX_MONEY) return refuse(500, "cannot calculate post-Ledger reward");
    const std::uint64_t reward_after = consensus::ledger_subsidy(tip.minted + reward, tip.ledger_blocks + 1);
    const auto after_minimum = minimum_budget(reward_after, duration);
    if (!after_minimum) return refuse(500, "cannot calculate post-Ledger ticket budget");
    // The larger minimum holds whether or not a Ledger block lands in the same Heartbeat as the
    // ticket.
    const std::uint64_t recommended = std::max(*current_minimum, *after_minimum);

    const std::optional<Hash32> wallet_key =
        wallet != nullptr ? std::optional<Hash32>(wallet->root_key().public_key()) : std::nullopt;
    std::vector<Hash32> pending_keys;
    // One key per pending ticket: a key with several tickets appears several times, and the
    // wallet's own tickets are not filtered out here.
    for (const auto& [id, ticket] : node.ticket_pool()) pending_keys.push_back(ticket.mining_public_key);
    const auto automatic = mining_policy::automatic_ticket_budget(tip, pending_keys, wallet_key, duration);
    if (!automatic) return refuse(500, "cannot calculate automatic ticket budget");
    // Without a wallet there is no balance to compare with, so the policy's figure is reported as
    // it stands.
    std::optional<std::uint64_t> automatic_budget = *automatic;
    if (wallet != nullptr) {
        const auto available = wallet->maximum_consolidating_ticket_budget(tip, node.reserved_inputs(), 1);
        if (!available) return refuse(500, "cannot calculate available ticket budget");
        // Null tells the operator that the wallet cannot fund the recommended budget. With
        // 1,000,000 recommended, 900,000 available gives null, while 3,000,000 available against
        // an automatic 5,000,000 gives 3,000,000.
        automatic_budget =
            *available < recommended ? std::nullopt : std::optional<std::uint64_t>(std::min(*automatic, *available));
    }
    const auto other_weight = mining_policy::other_active_ticket_weight(tip, wallet_key);
    if (!other_weight) return refuse(500, "cannot calculate competing ticket weight");

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("duration");
    w.unsigned_integer(duration);
    w.key("current_next_ledger_reward");
    w.unsigned_integer(reward);
    w.key("current_minimum_budget");
    w.unsigned_integer(*current_minimum);
    w.key("minimum_budget_after_same_heartbeat_ledger");
    w.unsigned_integer(*after_minimum);
    w.key("recommended_budget");
    w.unsigned_integer(recommended);
    w.key("automatic_budget");
    if (automatic_budget) {
        w.unsigned_integer(*automatic_budget);
    } else {
        w.null();
    }
    w.key("other_active_ticket_weight");
    w.unsigned_integer(*other_weight);
    w.key("heartbeat_target_seconds");
    // This target and the next are literals, not values read from the tip.
    w.unsigned_integer(60);
    w.key("ledger_target_heartbeats");
    w.unsigned_integer(10);
    w.end_object();
    return out;
}

}  // namespace ozra::app::operator_api
