#pragma once
// The record every HTTP handler of both listeners works on. Start-up builds
// it once; each request gets its own copy (`clone`): the plain values are
// copied and every shared handle gains one reference, so all copies see the
// same node, wallet, switches and settings.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "adapters/consensus_local_state/preferences.hpp"
#include "adapters/consensus_network/consensus_relay.hpp"
#include "adapters/consensus_network/peer_address.hpp"
#include "adapters/consensus_network/peer_registry.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/runtime/broadcast.hpp"
#include "app/stratum_pool/pool_handle.hpp"
#include "app/wallet_commands/wallet_state.hpp"
#include "base/bytes.hpp"

namespace ozra::app::http_api {

// The saved P2P settings as last saved, behind a reader-writer lock of their own.
struct P2pPreferenceCell {
    mutable std::shared_mutex lock;
    adapters::consensus_local_state::P2pPreference value;
};

using RelaySender = runtime::BroadcastSender<adapters::consensus_network::SharedEnvelope>;
using HttpRelay = adapters::consensus_network::ConsensusRelay<RelaySender>;

struct ConsensusHttpState {
    std::string node_instance_id;
    std::filesystem::path ui_store_path;
    std::filesystem::path p2p_preference_path;
    adapters::consensus_network::IpSocketAddress p2p_runtime_address;
    node_tasks::SharedNode node;
    wallet_commands::SharedWalletState wallet_state;
    adapters::consensus_network::PeerRegistry peer_registry;
    std::shared_ptr<std::atomic<bool>> heartbeat_mining_enabled;
    std::shared_ptr<std::atomic<std::uint32_t>> heartbeat_mining_workers;
    std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_hashes;
    std::shared_ptr<std::atomic<bool>> ledger_mining_enabled;
    std::shared_ptr<std::atomic<std::uint64_t>> ledger_last_ticket_height;
    std::shared_ptr<P2pPreferenceCell> p2p_preference;
    adapters::consensus_network::P2pAdvertisement p2p_advertisement{std::nullopt};
    // Start-up puts the running pool's handle here; until then a pool that is
    // off and saves nothing.
    stratum_pool::PoolHandle pool{adapters::consensus_local_state::PoolPreference{}, std::nullopt};
    // Absent: handlers publish nothing and still succeed.
    std::optional<HttpRelay> relay;
    // Present exactly when start-up was given an operator token.
    std::optional<Hash32> operator_token_digest;
    bool local_browser = false;
    bool p2p_command_line_override = false;

    // The per-request copy; cannot fail.
    ConsensusHttpState clone() const { return *this; }
};

}  // namespace ozra::app::http_api
