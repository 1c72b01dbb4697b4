#pragma once
// The operator's mining switches: Heartbeat mining on or off with its worker
// count (switching on buys the bootstrap ticket when it is due), Ledger
// mining on or off, each change saved to `mining.json` beside the wallet file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/miners/bootstrap_ticket.hpp"
#include "app/miners/mining_switches.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/operator_api/ledger_actions.hpp"
#include "app/operator_api/refusal.hpp"
#include "app/operator_api/wallet_access.hpp"
#include "json/record.hpp"

namespace ozra::app::operator_api {

struct HeartbeatMiningRequest {
    bool enabled = false;
    std::optional<std::uint64_t> workers;
};
const json::Record<HeartbeatMiningRequest>& json_record(const HeartbeatMiningRequest*);

struct LedgerMiningRequest {
    bool enabled = false;
};
const json::Record<LedgerMiningRequest>& json_record(const LedgerMiningRequest*);

// The wallet file's path, read under the wallet state's lock.
using WalletPath = std::function<std::filesystem::path()>;

// Saves the switches as they are now; a failure is printed, never returned.
void save_mining_preference(const std::filesystem::path& wallet_path, const miners::MiningSwitches& switches);

struct MiningSwitchContext {
    node_tasks::SharedNode node;
    UnlockedWallet wallet;
    WalletPath wallet_path;
    miners::SharedMiningSwitches switches;
};

boost::asio::awaitable<Answer<std::string>> set_heartbeat_mining(MiningSwitchContext context,
                                                                  HeartbeatMiningRequest request);
Answer<std::string> set_ledger_mining(const MiningSwitchContext& context, const LedgerMiningRequest& request);

}  // namespace ozra::app::operator_api
