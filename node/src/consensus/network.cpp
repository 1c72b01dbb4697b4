/*
 * Holds one constant parameter record per network and fixes which of them the process runs on. The
 * first call of select_network or chain_params decides, and the choice lasts until the process
 * ends. A caller that wants testnet must therefore select it before anything reads chain_params,
 * which otherwise settles on mainnet.
 */
#include "consensus/network.hpp"

#include <atomic>
#include <mutex>

#include "consensus/genesis_pins.hpp"

namespace ozra::consensus {
namespace {

constexpr ChainParams mainnet{
    .network_id = "ozra-mainnet-candidate",
    .display_name = "ozra-mainnet",
    .genesis_timestamp = 1'794'077'841,
    .genesis_nonce = pins::mainnet_genesis_nonce,
    .genesis_hash = pins::mainnet_genesis_hash,
    .v4_transaction_height = 46'600,
    .stratum_activation_height = 49'700,
    .p2p_port = 9444,
    .network = Network::Mainnet,
};

constexpr ChainParams testnet{
    .network_id = "ozra-testnet",
    .display_name = "ozra-testnet",
    .genesis_timestamp = 1'795'996'800,
    .genesis_nonce = pins::testnet_genesis_nonce,
    .genesis_hash = pins::testnet_genesis_hash,
    .v4_transaction_height = 100,
    .stratum_activation_height = 314,
    .p2p_port = 19444,
    .network = Network::Testnet,
};

// SELECTED_NETWORK: set once, then read without locking.
std::once_flag selected_once;
std::atomic<const ChainParams*> selected_network{nullptr};

const ChainParams* fix_network(Network wanted) {
    // Only the first caller's argument counts; callers racing with it wait in call_once, so the
    // load below cannot see null. The release store pairs with the acquire loads here and in
    // chain_params.
    std::call_once(selected_once, [wanted] { selected_network.store(&params_for(wanted), std::memory_order_release); });
    return selected_network.load(std::memory_order_acquire);
}

}  // namespace

Outcome<Network> network_from_str(std::string_view text) {
    // The display names match, but mainnet's network_id does not: "ozra-mainnet-candidate" is
    // refused.
    if (text == "mainnet" || text == "ozra-mainnet") return Network::Mainnet;
    if (text == "testnet" || text == "ozra-testnet") return Network::Testnet;
    return fail("unknown network " + std::string(text) + "; use mainnet or testnet");
}

const ChainParams& mainnet_params() { return mainnet; }
const ChainParams& testnet_params() { return testnet; }
const ChainParams& params_for(Network network) { return network == Network::Testnet ? testnet : mainnet; }

Status select_network(Network network) {
    const ChainParams* in_force = fix_network(network);
    // Asking again for the network already in force succeeds, so the call may be repeated.
    if (in_force->network == network) return {};
    return fail("this process already runs on " + std::string(in_force->display_name));
}

const ChainParams& chain_params() {
    if (const ChainParams* p = selected_network.load(std::memory_order_acquire)) return *p;
    return *fix_network(Network::Mainnet);
}

}  // namespace ozra::consensus
