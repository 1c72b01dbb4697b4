#pragma once
// The node behind the node mutex, shared by reference counting between the
// background tasks, the P2P connections and the HTTP handlers.

#include <memory>

#include "app/consensus_node/node.hpp"
#include "app/runtime/mutex.hpp"

namespace ozra::app::node_tasks {

using NodeMutex = runtime::Mutex<consensus_node::Node>;
using SharedNode = std::shared_ptr<NodeMutex>;

}  // namespace ozra::app::node_tasks
