#pragma once
// Every address the unlocked wallet receives on: the mining address, 1,000
// receive and 1,000 change addresses, each with whether the active chain
// uses it and which receive address to hand out next. The addresses come
// from the wallet's key cache, filled on the blocking pool the first time, so
// no derivation runs on a runtime thread; the used flags are read in one hold
// of the node mutex.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/consensus_node/node.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/wallet_commands/wallet.hpp"

namespace ozra::app::operator_api {

// The compact JSON answer; `used(address)` answers on the locked node.
std::string wallet_addresses_json(const wallet_commands::Wallet::CachedAddresses& addresses,
                                  const std::function<bool(const Hash32&)>& used);

boost::asio::awaitable<std::string> wallet_addresses(node_tasks::SharedNode node,
                                                     std::shared_ptr<const wallet_commands::Wallet> wallet);

}  // namespace ozra::app::operator_api
