#pragma once
// The first half of the node's start-up: from the chosen options to every
// store open, the wallet read, the node created and its saved mempool back.
// Each step either ends start-up with its error or prints a warning and goes
// on with a default; nothing before the P2P service runs beside it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/consensus_local_state/preferences.hpp"
#include "adapters/consensus_network/peer_address.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "main/options.hpp"

namespace ozra::main {

// What start-up hands on to the P2P service, the listeners and the tasks.
struct PreparedNode {
    NodeOptions options;
    // Held until the process ends; closing it ends the data-directory lock.
    UniqueFd lock;
    adapters::consensus_local_state::P2pPreference p2p_preference;
    IpSocketAddress p2p_listen;
    adapters::consensus_network::P2pAdvertisement advertisement{std::nullopt};
    std::string instance_id;
    std::filesystem::path wallet_path;
    std::shared_ptr<const app::wallet_commands::Wallet> wallet;
    std::optional<Hash32> wallet_public_key;
    std::optional<Hash32> operator_token_digest;
    bool local_browser = false;
    app::node_tasks::SharedNode node;
    std::optional<adapters::consensus_ui_store::ConsensusUiStore> ui_store;
    Hash32 projected_tip{};

    const std::filesystem::path& data_dir() const { return options.data_dir; }
};

// Where the P2P listener binds: the --p2p address, else the saved port on
// 127.0.0.1, or on 0.0.0.0 when the saved settings make the node public.
IpSocketAddress p2p_listen_address(const std::optional<IpSocketAddress>& option,
                                   const adapters::consensus_local_state::P2pPreference& preference);

// The address put in Hellos: none for a loopback listener; else the saved
// public address, else 0.0.0.0 with the listen port; none when that text is
// no peer address.
std::optional<adapters::consensus_network::PeerAddress> advertised_address(
    const IpSocketAddress& listen, const adapters::consensus_local_state::P2pPreference& preference);

// The start-up steps after the command line up to the saved peers. The
// network must be chosen before (this fixes it for the process).
boost::asio::awaitable<Outcome<PreparedNode>> prepare_node(NodeOptions options, EnvLookup env);

}  // namespace ozra::main
