/*
 * Wraps one IPv4 TCP descriptor, which the object owns from construction until close() or a move.
 * Sending loops until all bytes are handed to the kernel; reading waits in poll first, so that a
 * silent peer ends in timed_out. read_until repeats read_some under a single deadline, and
 * read_until_closed is the same loop without a marker.
 */
#include "support/raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ozra::test {

RawSocket::RawSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor that throws never gets its destructor run, so the descriptor has to be closed
    // by hand on each failure path.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect() to loopback failed");
    }
    // With Nagle's algorithm off, small writes leave at once instead of waiting for earlier ones
    // to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawSocket::RawSocket(std::uint16_t port, const std::string& source, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port in `local` stays 0, so the kernel picks a free one and only the source address is
    // fixed.
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind() to " + source + " failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, target.c_str(), &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect() to " + target + " failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The source is left at -1, which close() skips; otherwise both destructors would close the same
// descriptor.
RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawSocket::~RawSocket() { close(); }

void RawSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawSocket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error return, where SIGPIPE would by default kill the
        // test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

RawSocket::Received RawSocket::read_some(std::chrono::milliseconds bound) {
    Received received;
    pollfd wanted{fd_, POLLIN, 0};
    int ready = ::poll(&wanted, 1, static_cast<int>(bound.count()));
    if (ready == 0) {
        received.timed_out = true;
        return received;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 is an orderly end and a negative result an error such as a reset; callers see both as
    // closed.
    if (n <= 0) {
        received.closed = true;
    } else {
        received.bytes.assign(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

bool RawSocket::closed_by_peer() {
    char bytes[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        // EAGAIN or EWOULDBLOCK means that the connection is open with nothing to read. Other
        // errors, such as ECONNRESET, count as closed.
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

RawSocket::Received RawSocket::read_until_closed(std::chrono::milliseconds bound) {
    return read_until(std::string_view(), bound);
}

RawSocket::Received RawSocket::read_until(std::string_view marker, std::chrono::milliseconds bound) {
    Received all;
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Searches everything collected, so a marker split over two reads is found. Bytes that
        // arrived after it are returned too. The check for an empty marker is needed because find
        // would match it at once.
        if (!marker.empty() && all.bytes.find(marker) != std::string::npos) return all;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Also keeps a negative value from poll, which would take it as no limit.
        if (left.count() <= 0) {
            all.timed_out = true;
            return all;
        }
        Received part = read_some(left);
        all.bytes += part.bytes;
        if (part.closed || part.timed_out) {
            all.closed = part.closed;
            all.timed_out = part.timed_out;
            return all;
        }
    }
}

// A small receive window lets a test that doesn't read fill the connection quickly, so the peer's
// writes stall.
void RawSocket::shrink_receive_buffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace ozra::test
