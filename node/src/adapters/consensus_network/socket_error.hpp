#pragma once
// Socket operations' failures as values: the completion token that hands an
// operation's error code back with its result instead of throwing, and a
// failure as an error, its code kept in the operating system's domain. The
// P2P line reader and writer use them, and the network service above them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace ozra::adapters::consensus_network {

// Awaits an operation's outcome as a tuple instead of an exception.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

inline Error os_error_of(const boost::system::error_code& ec) {
    return Error(ec.message(), {ErrorCode::Domain::os, ec.value()});
}

}  // namespace ozra::adapters::consensus_network
