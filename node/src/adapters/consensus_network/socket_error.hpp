#pragma once
// What the P2P line reader and writer share of a socket's failures.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace ozra::adapters::consensus_network {

// Awaits an operation's outcome as a tuple instead of an exception.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

inline Error system_error(const boost::system::error_code& ec) {
    return Error(ec.message(), {ErrorCode::Domain::os, ec.value()});
}

}  // namespace ozra::adapters::consensus_network
