#pragma once
// The node arguments made from the built-in mainnet list of bootstrap peers.

#include <string>
#include <string_view>
#include <vector>

namespace ozra::desktop {

// "--bootstrap-peer" and the entry for each line that is neither blank nor a
// "#" comment; lines end at LF (a CR before it dropped) and are trimmed.
std::vector<std::string> bootstrap_peer_args(std::string_view list_text);

// The node arguments of one network: the bootstrap peers on mainnet (the
// node's default network), "--network" and the name otherwise.
std::vector<std::string> network_args(std::string_view network, std::string_view mainnet_list);

}  // namespace ozra::desktop
