#pragma once
// The built-in bootstrap lists, KNOWN_NODES.txt and KNOWN_TESTNET_NODES.txt,
// compiled into the program.

#include <string_view>
#include <vector>

#include "adapters/consensus_network/peer_address.hpp"
#include "base/error.hpp"
#include "consensus/network.hpp"

namespace ozra::main {

// The text of the network's built-in list.
std::string_view known_nodes_text(consensus::Network network);

// The addresses of a list in line order: lines split at LF (a CR before it
// dropped), trimmed, empty and "#" lines skipped; the first bad line fails.
Outcome<std::vector<adapters::consensus_network::PeerAddress>> known_nodes(std::string_view text);

}  // namespace ozra::main
