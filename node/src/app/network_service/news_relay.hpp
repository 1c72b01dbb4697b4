#pragma once
// The relay of what the node's own submitters made new (the operator's and
// the public's transfers, the miners, the pool): each hold's news becomes
// relayed envelopes in the order it happened, consecutive admissions of one
// kind cut together, a connected block in compact form. Holds that handled a
// peer's envelope are announced by the dispatch instead, so they are skipped.

#include <boost/asio/awaitable.hpp>

#include "app/consensus_node/node_news.hpp"
#include "app/network_service/context.hpp"

namespace ozra::app::network_service {

// Runs until the stop signal (news sent before it is still relayed), an
// abort, or the close of the news channel.
boost::asio::awaitable<void> relay_news(consensus_node::NewsReceiver news, RelaySender relay,
                                        ShutdownReceiver shutdown);

}  // namespace ozra::app::network_service
