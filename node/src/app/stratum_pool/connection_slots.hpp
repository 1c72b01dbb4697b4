#pragma once
// Connection slots of one listening period: at most max_total sessions in
// all and max_per_ip from one IP address (IPv4 and IPv6 addresses are
// different keys). An address without sessions has no entry.

#include <cstddef>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace ozra::app::stratum_pool {

class ConnectionSlots {
public:
    ConnectionSlots(std::size_t max_total, std::size_t max_per_ip) : max_total_(max_total), max_per_ip_(max_per_ip) {}

    bool acquire(const boost::asio::ip::address& ip);
    void release(const boost::asio::ip::address& ip);

    std::size_t entries() const;
    std::size_t count(const boost::asio::ip::address& ip) const;

private:
    mutable std::mutex lock_;
    std::map<boost::asio::ip::address, std::size_t> open_;
    std::size_t max_total_;
    std::size_t max_per_ip_;
};

}  // namespace ozra::app::stratum_pool
