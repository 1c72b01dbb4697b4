/*
 * Counts open sessions per address under one mutex, so that checking the limits and taking a slot
 * in `acquire` is a single step; a successful `acquire` is given back by one `release` with the
 * same address.
 */
#include "app/stratum_pool/connection_slots.hpp"

namespace ozra::app::stratum_pool {

bool ConnectionSlots::acquire(const boost::asio::ip::address& ip) {
    std::lock_guard lock(lock_);
    std::size_t total = 0;
    for (const auto& [address, count] : open_) total += count;
    std::size_t& count = open_[ip];
    if (total < max_total_) {
        if (count < max_per_ip_) {
            ++count;
            return true;
        }
        return false;
    }
    // `open_[ip]` above inserts a zero count for an address seen for the first time; it must go
    // again when the total limit refuses the connection.
    if (count == 0) open_.erase(ip);
    return false;
}

void ConnectionSlots::release(const boost::asio::ip::address& ip) {
    std::lock_guard lock(lock_);
    const auto found = open_.find(ip);
    if (found == open_.end()) return;
    if (found->second <= 1)
        open_.erase(found);
    else
        --found->second;
}

std::size_t ConnectionSlots::entries() const {
    std::lock_guard lock(lock_);
    return open_.size();
}

std::size_t ConnectionSlots::count(const boost::asio::ip::address& ip) const {
    std::lock_guard lock(lock_);
    const auto found = open_.find(ip);
    return found == open_.end() ? 0 : found->second;
}

}  // namespace ozra::app::stratum_pool
