#pragma once
// The second half of the node's life: the HTTP listeners, the banner, the
// background tasks, serving until a stop signal, and the ordered shutdown
// after which the data-directory lock is released.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "main/startup.hpp"

namespace ozra::main {

// A listening socket on the address; the failure is the system's error.
Outcome<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                      const IpSocketAddress& address);

// Runs the prepared node until it is stopped; the result is the serving
// result, after every shutdown step ran.
boost::asio::awaitable<Status> run_node(PreparedNode prepared);

}  // namespace ozra::main
