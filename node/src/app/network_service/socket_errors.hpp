#pragma once
// Socket operations' failures as values, for the network service: the same
// helpers as the P2P line reader's, from their one home.

#include "adapters/consensus_network/socket_error.hpp"

namespace ozra::app::network_service {

using adapters::consensus_network::nothrow;
using adapters::consensus_network::os_error_of;

}  // namespace ozra::app::network_service
