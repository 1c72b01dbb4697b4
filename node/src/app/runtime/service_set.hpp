#pragma once
// The services of a program that run together, with one owner: each is added
// once it runs, and one call stops them all, the newest first, so that a
// service stops only after everything added after it (and so perhaps using
// it) has stopped. Used by one owner at a time (not shared between tasks).

#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ozra::app::runtime {

class ServiceSet {
public:
    // Stops one service and returns once it has ended.
    using Stop = std::function<boost::asio::awaitable<void>()>;

    ServiceSet() = default;
    ServiceSet(const ServiceSet&) = delete;
    ServiceSet& operator=(const ServiceSet&) = delete;

    void add(Stop stop);

    // Runs every stop once, newest first; the set is empty after. A stop
    // that throws ends the call with its exception, the older services
    // left running.
    boost::asio::awaitable<void> stop_all();

private:
    std::vector<Stop> stops_;
};

}  // namespace ozra::app::runtime
