#pragma once
// The chain's first mining ticket. On a fresh chain nothing but the genesis
// payout exists, and it belongs to the bootstrap key every node holds; the
// first node with an unlocked wallet spends it whole into a ticket for its
// own root key, which starts the lottery.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/node_tasks/shared_node.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::miners {

// The genesis payout: the only minted supply at which the ticket is due.
inline constexpr std::uint64_t BOOTSTRAP_MINTED_SUPPLY = 100'000'000;
inline constexpr std::uint64_t BOOTSTRAP_TICKET_BUDGET = 99'000'000;
inline constexpr std::uint64_t BOOTSTRAP_TICKET_DURATION = 10;
inline constexpr std::uint64_t BOOTSTRAP_TICKET_FEE = 1'000'000;
inline constexpr std::string_view BOOTSTRAP_LOTTERY_TAG = "OZRA-BOOTSTRAP-TICKET-v1";

struct BootstrapSubmitted {
    Hash32 id{};
    bool pending = false;  // found among the node's pending tickets afterwards
};

// Due only on a fresh chain: exactly the genesis payout minted, no ticket
// tracked or pending, and an unspent output at the bootstrap address.
bool bootstrap_ticket_due(const consensus::ConsensusState& tip, bool tickets_pending);

// The ticket for `miner_public_key` (the wallet's root key); nothing when it
// is not due. Takes and releases the node mutex itself: the ticket is chosen
// under one hold, signed and checked outside it, and admitted under the next.
boost::asio::awaitable<Outcome<std::optional<BootstrapSubmitted>>> submit_bootstrap_ticket(
    node_tasks::SharedNode node, Hash32 miner_public_key);

}  // namespace ozra::app::miners
