#pragma once
// The request handling behind each HTTP listener.

#include "adapters/http_server/exchange.hpp"
#include "main/startup.hpp"

namespace ozra::main {

adapters::http_server::Dispatcher operator_dispatcher(const PreparedNode& prepared);
adapters::http_server::Dispatcher public_dispatcher(const PreparedNode& prepared);

}  // namespace ozra::main
