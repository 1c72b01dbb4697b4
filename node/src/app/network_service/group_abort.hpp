#pragma once
// After a wait over a parallel group: the group ends its branches when the
// task is aborted and then completes normally, so the abort is raised here to
// end the task all the same.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace ozra::app::network_service {

inline boost::asio::awaitable<void> end_if_aborted() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace ozra::app::network_service
