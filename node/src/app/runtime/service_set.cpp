/*
 * Unwinds a stack of stop functions, awaiting each before taking the next.
 */
#include "app/runtime/service_set.hpp"

#include <utility>

namespace ozra::app::runtime {

void ServiceSet::add(Stop stop) { stops_.push_back(std::move(stop)); }

boost::asio::awaitable<void> ServiceSet::stop_all() {
    while (!stops_.empty()) {
        const Stop stop = std::move(stops_.back());
        // Removed before it runs, so a throwing stop is not repeated.
        stops_.pop_back();
        co_await stop();
    }
}

}  // namespace ozra::app::runtime
