#pragma once
// A plain blocking TCP client for service tests, written on the system calls
// so that it shares nothing with the server code it tests. Every wait has a
// generous bound; a wait that outlives it fails the test instead of hanging.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ozra::test {

// A minute: far beyond what any awaited reply takes, even a key derivation
// or a several-MiB line on a loaded machine running the sanitized build.
inline constexpr std::chrono::milliseconds SOCKET_BOUND{60'000};

class RawSocket {
public:
    // Connected to 127.0.0.1:port.
    explicit RawSocket(std::uint16_t port);
    // Connected to target:port from `source`, IPv4 texts such as "127.9.0.1",
    // so that a test can stand for many remote hosts.
    RawSocket(std::uint16_t port, const std::string& source, const std::string& target = "127.0.0.1");
    RawSocket(RawSocket&& other) noexcept;
    RawSocket& operator=(RawSocket&&) = delete;
    ~RawSocket();

    // All of the bytes; false when the connection refused them.
    bool send(std::string_view bytes);

    struct Received {
        std::string bytes;
        bool closed = false;     // end of stream or connection reset
        bool timed_out = false;  // the bound passed first
    };
    // Waits for at least one byte or the end of the connection.
    Received read_some(std::chrono::milliseconds bound = SOCKET_BOUND);
    // Everything until the peer closes the connection.
    Received read_until_closed(std::chrono::milliseconds bound = SOCKET_BOUND);
    // Whether the other end has closed or reset the connection, without
    // waiting; what it sent before is taken and dropped.
    bool closed_by_peer();
    // Bytes until `marker` has arrived (or the connection ended).
    Received read_until(std::string_view marker, std::chrono::milliseconds bound = SOCKET_BOUND);

    void shrink_receive_buffer();
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace ozra::test
