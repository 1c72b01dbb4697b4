#pragma once
// A bound TCP listener that admits at most a fixed number of open
// connections: one over the cap is accepted and closed with nothing written,
// and a failed accept (no free file descriptor) is reported and followed by a
// pause instead of a spin.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "adapters/http_listener/admitted_stream.hpp"
#include "adapters/http_listener/permits.hpp"

namespace ozra::adapters::http_listener {

inline constexpr std::size_t OPERATOR_PERMITS = 128;
inline constexpr std::size_t PUBLIC_PERMITS = 256;

struct ListenerTimings {
    StreamTimeouts stream{};
    Clock::duration accept_pause = std::chrono::milliseconds(100);
};

struct Admitted {
    AdmittedStream stream;
    boost::asio::ip::tcp::endpoint remote;
};

class AdmittedListener {
public:
    AdmittedListener(boost::asio::ip::tcp::acceptor acceptor, std::size_t permits, ListenerTimings timings = {});

    // The next admitted connection. Accept failures are printed and retried;
    // the only way out without a connection is the listener being closed (or
    // the wait cancelled), which ends it with operation_aborted.
    boost::asio::awaitable<Admitted> accept();

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    std::size_t free_permits() const noexcept { return permits_.free_count(); }
    // Stops accepting; admitted streams live on.
    void close() noexcept;

private:
    boost::asio::ip::tcp::acceptor acceptor_;
    PermitPool permits_;
    ListenerTimings timings_;
};

}  // namespace ozra::adapters::http_listener
