#pragma once
// The records the HTTP handlers work on, one per listener. Start-up builds
// the operator listener's once; the public wallet listener's is the part of
// it that the public routes use (the node and the screen store), so that
// nothing facing the internet holds the wallet, the token digest, the pool
// or the mining switches. Each request gets its own copy: the plain
// values are copied and every shared handle gains one reference, so all
// copies see the same node, wallet, switches and settings.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "adapters/consensus_local_state/preferences.hpp"
#include "adapters/consensus_network/peer_address.hpp"
#include "adapters/consensus_network/peer_registry.hpp"
#include "app/miners/mining_switches.hpp"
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

struct PublicContext {
    node_tasks::SharedNode node;
    std::filesystem::path ui_store_path;
};

// The operator listener serves the public reads too, on its own context.
struct OperatorContext : PublicContext {
    std::string node_instance_id;
    std::filesystem::path p2p_preference_path;
    adapters::consensus_network::IpSocketAddress p2p_runtime_address;
    wallet_commands::SharedWalletState wallet_state;
    adapters::consensus_network::PeerRegistry peer_registry;
    // The same switches the miners read.
    miners::SharedMiningSwitches mining = std::make_shared<miners::MiningSwitches>();
    std::shared_ptr<P2pPreferenceCell> p2p_preference;
    adapters::consensus_network::P2pAdvertisement p2p_advertisement{std::nullopt};
    // Start-up puts the running pool's handle here; until then a pool that is
    // off and saves nothing.
    stratum_pool::PoolHandle pool{adapters::consensus_local_state::PoolPreference{}, std::nullopt};
    // Present exactly when start-up was given an operator token.
    std::optional<Hash32> operator_token_digest;
    bool local_browser = false;
    bool p2p_command_line_override = false;

    // The per-request copy; cannot fail.
    OperatorContext clone() const { return *this; }
};

}  // namespace ozra::app::http_api
