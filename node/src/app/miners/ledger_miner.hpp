#pragma once
// The node's Ledger-side miner: a runtime task that once a second, while a
// wallet is unlocked, signs and admits a Ledger candidate for every
// winning ticket of the wallet, and (while continuous Ledger mining is on)
// buys an automatic ticket priced by the mining policy and records it in
// `mining.json`. It only ends when it is aborted; every failure is one line
// on standard error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/miners/bootstrap_ticket.hpp"
#include "app/miners/mining_switches.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "consensus/types.hpp"

namespace ozra::app::miners {

inline constexpr std::uint64_t AUTOMATIC_TICKET_DURATION = 10;
inline constexpr std::uint64_t AUTOMATIC_TICKET_FEE = 1;
// Heartbeats after an automatic ticket before the next one.
inline constexpr std::uint64_t AUTOMATIC_TICKET_SPACING = 9;

// The unlocked wallet (null when locked) and the path of its wallet file.
struct WalletAccess {
    std::shared_ptr<const wallet_commands::Wallet> wallet;
    std::filesystem::path wallet_file;
};
using WalletAccessSource = std::function<WalletAccess()>;
// 32 bytes of the system random source; nothing when it fails.
using RandomSeed = std::function<std::optional<Hash32>()>;

RandomSeed system_random_seed();

struct LedgerMiner {
    node_tasks::SharedNode node;
    WalletAccessSource wallet;
    // Reads the Ledger switch, clears it when there is no wallet, and keeps
    // the last automatic ticket's height; all of them saved to mining.json.
    SharedMiningSwitches switches;
    RandomSeed random_seed = system_random_seed();
    std::chrono::milliseconds pass_pause{1000};
    // Called between the store of an automatic ticket's height and the save
    // of mining.json, where the Ledger switch route may reset the height.
    std::function<void()> height_stored = [] {};
};

// The candidate duty, in three steps so that the signatures are made and
// checked outside the node mutex: the wallet's unsigned candidates for the
// next block's winners, built under a hold; each signed, with the full
// check's verdict against the tip's snapshot; offered and submitted under the
// next hold, which reports each failure and gives the accepted candidates in
// order.
struct SignedCandidate {
    Outcome<consensus::Sidecar> candidate;
    std::optional<consensus_node::CandidateVerdict> verdict;
};
std::vector<consensus::Sidecar> winning_candidates(const consensus_node::Node& node,
                                                   const wallet_commands::Wallet& wallet);
std::vector<SignedCandidate> sign_candidates(const wallet_commands::Wallet& wallet,
                                             std::vector<consensus::Sidecar> built, consensus_node::TipSnapshot tip);
std::vector<consensus::Sidecar> submit_signed_candidates(consensus_node::Node& node,
                                                         std::vector<SignedCandidate> signed_candidates);
// The three steps on the locked node.
std::vector<consensus::Sidecar> sign_winning_candidates(consensus_node::Node& node,
                                                        const wallet_commands::Wallet& wallet);
// The three steps, taking and releasing the node mutex itself.
boost::asio::awaitable<void> submit_winning_candidates(node_tasks::SharedNode node,
                                                       std::shared_ptr<const wallet_commands::Wallet> owner);

// One pass's automatic ticket; takes and releases the node mutex itself.
boost::asio::awaitable<void> make_automatic_ticket(const LedgerMiner& miner,
                                                   std::shared_ptr<const wallet_commands::Wallet> owner,
                                                   const std::filesystem::path& mining_file, const Hash32& seed);

boost::asio::awaitable<void> run_ledger_miner(LedgerMiner miner);

}  // namespace ozra::app::miners
