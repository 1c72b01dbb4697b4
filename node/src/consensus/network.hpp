#pragma once
// The two networks, their constant parameter records and the process-wide,
// once-set network selection.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::consensus {

enum class Network : std::uint8_t { Mainnet = 0, Testnet = 1 };

// Accepts "mainnet"/"ozra-mainnet" and "testnet"/"ozra-testnet", byte for byte.
Outcome<Network> network_from_str(std::string_view text);

struct ChainParams {
    std::string_view network_id;
    std::string_view display_name;
    std::uint64_t genesis_timestamp;
    std::uint64_t genesis_nonce;
    Hash32 genesis_hash;
    std::uint64_t v4_transaction_height;
    std::uint64_t stratum_activation_height;
    std::uint16_t p2p_port;
    Network network;
};

const ChainParams& mainnet_params();
const ChainParams& testnet_params();
const ChainParams& params_for(Network network);

// Fixes the process's network; fails when another one is already in force.
Status select_network(Network network);

// The parameters of the process's network; selects the main network when
// nothing was selected yet.
const ChainParams& chain_params();

}  // namespace ozra::consensus
