#pragma once
// The node status that the management interface polls. The work done under
// the node mutex depends only on the tip state, the mempool's reserved inputs
// and sizes, the node's output and used-address indexes, and the wallet's
// cached addresses, so it can be measured apart from the handler.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/explorer/chain_figures.hpp"
#include "base/bytes.hpp"
#include "consensus/transition_payouts.hpp"
#include "consensus/types.hpp"
#include "json/writer.hpp"

namespace ozra::app::explorer {

// The node program's version; the public statistics and the desktop show the same text.
inline constexpr std::string_view APP_VERSION = "0.6.38";
inline constexpr std::uint64_t HEARTBEAT_TARGET_SECONDS = 60;
inline constexpr std::uint64_t LEDGER_TARGET_HEARTBEATS = 10;

// The largest single transfer: the most inputs it may spend (largest first),
// their total and the fee it needs. All 0 without a spendable output.
struct TransferLimitView {
    std::uint64_t inputs = 0;
    std::uint64_t value = 0;
    std::uint64_t minimum_fee = 0;

    friend bool operator==(const TransferLimitView&, const TransferLimitView&) = default;
};

// ceil((143 × inputs + 50) / 1000).
std::uint64_t transfer_minimum_fee(std::uint64_t inputs);
TransferLimitView transfer_limit_view(std::span<const std::uint64_t> spendable_values);

// What the status says of an unlocked wallet.
struct WalletStatus {
    Hash32 public_key{};
    // The first receive address not used on the active chain; none when all are.
    std::optional<Hash32> receive_address;
    std::uint64_t balance = 0;
    std::uint64_t spendable_balance = 0;
    std::uint64_t utxos = 0;
    std::uint64_t spendable_utxos = 0;
    TransferLimitView transfer_limit;
    std::uint64_t ledger_ticket_power = 0;

    friend bool operator==(const WalletStatus&, const WalletStatus&) = default;
};

// The wallet's part, under the node mutex. `owned_addresses` ascending,
// `receive_addresses` by index; both come from the wallet's key cache.
// LockedNode offers owned_outputs(address) and address_used(address).
template <class LockedNode>
WalletStatus wallet_status(LockedNode& node, const consensus::ConsensusState& tip,
                           const std::set<consensus::OutPoint>& reserved, const Hash32& public_key,
                           std::span<const Hash32> owned_addresses, std::span<const Hash32> receive_addresses) {
    WalletStatus out;
    out.public_key = public_key;
    std::vector<std::uint64_t> spendable;
    for (const Hash32& address : owned_addresses) {
        for (const auto& [outpoint, output] : node.owned_outputs(address)) {
            out.balance += output.value;
            ++out.utxos;
            if (reserved.contains(outpoint)) continue;
            out.spendable_balance += output.value;
            ++out.spendable_utxos;
            spendable.push_back(output.value);
        }
    }
    out.transfer_limit = transfer_limit_view(spendable);
    out.ledger_ticket_power = local_ledger_ticket_power(tip, public_key);
    for (const Hash32& address : receive_addresses) {
        if (!node.address_used(address)) {
            out.receive_address = address;
            break;
        }
    }
    return out;
}

// The subsidy of the next Ledger block on the tip.
inline std::uint64_t next_ledger_reward(const consensus::ConsensusState& tip) {
    return consensus::ledger_subsidy(tip.minted, tip.ledger_blocks);
}

struct OperatorStatus {
    std::string network;
    std::string network_name;
    std::string node_instance_id;
    std::uint64_t heartbeat_height = 0;
    Hash32 tip_hash{};
    std::uint64_t ledger_blocks = 0;
    std::uint64_t minted = 0;
    std::uint64_t tracked_mining_tickets = 0;
    std::uint64_t utxos = 0;
    std::uint64_t pending_ledger_transactions = 0;
    std::uint64_t pending_mining_tickets = 0;
    bool wallet_exists = false;
    // Present exactly while a wallet is unlocked.
    std::optional<WalletStatus> wallet;
    bool management_enabled = false;
    bool management_requires_token = false;
    bool heartbeat_mining_enabled = false;
    std::uint64_t heartbeat_mining_workers = 0;
    std::uint64_t heartbeat_hashes = 0;
    std::uint64_t active_ticket_weight = 0;
    std::uint64_t next_ledger_reward = 0;
    bool ledger_mining_enabled = false;
    // The shared value as the miner keeps it: 0 for none, else the ticket height plus one.
    std::uint64_t ledger_last_ticket_height = 0;
    std::uint64_t connected_peers = 0;
    // The P2P settings view, already written as JSON.
    std::string p2p_json;
    Hash32 target{};

    friend bool operator==(const OperatorStatus&, const OperatorStatus&) = default;
};

// The tip's part, under the node mutex.
void fill_tip_status(OperatorStatus& status, const consensus::ConsensusState& tip, std::uint64_t pending_transactions,
                     std::uint64_t pending_tickets);

// The 39 keys in their order; the difficulty text is made here, after the locks.
void json_write(json::Writer& w, const OperatorStatus& status);
void json_write(json::Writer& w, const TransferLimitView& limit);

}  // namespace ozra::app::explorer
