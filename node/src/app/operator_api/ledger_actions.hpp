#pragma once
// Transfers, HTLC locks, claims and refunds, swap keys and tickets bought by
// hand: each takes the unlocked wallet, checks the request in a fixed order,
// builds and admits, and answers with the admitted entry. Transfers and HTLC
// locks, claims and refunds choose what they spend under one hold of the node
// mutex, are signed and checked outside it, and are admitted under the next,
// so that their signature work never holds the node up; tickets build and
// admit under one hold. Refusals of the wallet or the node answer 400 with
// their outermost message.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/miners/bootstrap_ticket.hpp"
#include "app/miners/ledger_miner.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/operator_api/ledger_requests.hpp"
#include "app/operator_api/refusal.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "consensus/network.hpp"

namespace ozra::app::operator_api {

inline constexpr std::uint64_t HTLC_TIMEOUT_MIN_DISTANCE = 60;
inline constexpr std::uint64_t HTLC_TIMEOUT_MAX_DISTANCE = 40'320;

// The unlocked wallet, or null while it is locked.
using UnlockedWallet = std::function<std::shared_ptr<const wallet_commands::Wallet>()>;

struct LedgerContext {
    node_tasks::SharedNode node;
    UnlockedWallet wallet;
    miners::RandomSeed random_seed = miners::system_random_seed();
};

// 423 "wallet is locked" while no wallet is unlocked.
Answer<std::shared_ptr<const wallet_commands::Wallet>> take_unlocked(const UnlockedWallet& wallet);

// The checks of a lock against the tip at `tip_height`, before any coin is
// chosen: activation, timeout window, a recipient on the curve, and not this
// wallet's own swap key.
Answer<void> check_htlc_lock(const consensus::HtlcCondition& condition, std::uint64_t tip_height,
                             const Hash32& own_swap_key, const consensus::ChainParams& network);

// Claim needs a preimage, a refund takes none; checked before the wallet.
Answer<wallet_commands::HtlcSpendBranch> htlc_spend_branch(bool claim, const std::optional<std::string>& preimage);

// The compact JSON answers.
boost::asio::awaitable<Answer<std::string>> submit_transaction(LedgerContext context, LedgerTransactionRequest request);
boost::asio::awaitable<Answer<std::string>> swap_key(LedgerContext context, SwapKeyRequest request);
boost::asio::awaitable<Answer<std::string>> lock_htlc(LedgerContext context, HtlcLockRequest request);
boost::asio::awaitable<Answer<std::string>> spend_htlc(LedgerContext context, HtlcSpendRequest request, bool claim);
boost::asio::awaitable<Answer<std::string>> submit_ticket(LedgerContext context, MiningTicketRequest request);

}  // namespace ozra::app::operator_api
