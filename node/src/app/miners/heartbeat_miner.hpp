#pragma once
// The node's own Heartbeat miner: a runtime task that, while Heartbeat mining
// is switched on and a wallet is unlocked, prepares work on the active tip,
// searches nonces on the blocking pool (never on a runtime thread, never under
// the node mutex) and submits and relays what it finds. It only ends when it
// is aborted; every failure is one line on standard error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/consensus_node/prepared_heartbeat.hpp"
#include "app/miners/bootstrap_ticket.hpp"
#include "app/miners/mining_switches.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::miners {

using namespace std::chrono_literals;

// The unlocked wallet, or null; the miner holds what it gets for one pass.
using WalletSource = std::function<std::shared_ptr<const wallet_commands::Wallet>()>;

// The nonce search of one pass: work, timestamp, miner key, workers, the stop
// flag and the hash counter. Nothing when stopped first.
using HeartbeatSearch = std::function<Outcome<std::optional<consensus::HeartbeatBlock>>(
    consensus_node::PreparedHeartbeat work, std::uint64_t timestamp, const Hash32& miner_public_key,
    std::uint64_t workers, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& hash_counter)>;

// The real search: PreparedHeartbeat::mine_until_counted.
HeartbeatSearch counted_nonce_search();

struct HeartbeatMinerTimings {
    std::chrono::milliseconds idle_pause = 500ms;     // while switched off
    std::chrono::milliseconds failure_pause = 1000ms;  // after a failed preparation or search
    std::chrono::milliseconds check_interval = 250ms;  // between tip checks during a search
    std::chrono::milliseconds search_deadline = 10s;   // fresh work (new timestamp) after this
};

struct HeartbeatMiner {
    node_tasks::SharedNode node;
    WalletSource wallet;
    // Reads the Heartbeat switch and workers, counts into the hash counter,
    // and clears the switch when there is no wallet.
    SharedMiningSwitches switches;
    HeartbeatSearch search = counted_nonce_search();
    HeartbeatMinerTimings timings{};
};

boost::asio::awaitable<void> run_heartbeat_miner(HeartbeatMiner miner);

}  // namespace ozra::app::miners
