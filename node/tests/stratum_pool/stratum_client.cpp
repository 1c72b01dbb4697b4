/*
 * Talks to a pool over one TCP socket and supplies hash and hex helpers. Outgoing bytes go through
 * send_raw; incoming bytes enter only through fill, which appends them to pending_, where
 * read_line cuts them into lines for read_json and read_reply. When fill gets nothing it records
 * why: closed_ stays set once the connection ended or failed, while timed_out_ is cleared at the
 * start of read_line and quiet_for.
 */
#include "stratum_pool/stratum_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <openssl/sha.h>

namespace ozra::stratum_client {

using Clock = std::chrono::steady_clock;

Client::Client(std::uint16_t port, const std::string& source_ip, const std::string& host_ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip.c_str(), &source.sin_addr);
    // The source port is left at zero, so the kernel picks a free one and only the address is
    // fixed.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        throw std::runtime_error("binding the client to " + source_ip + " failed");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host_ip.c_str(), &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error("connecting to the pool failed");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Taking the descriptor and leaving -1 behind keeps the moved-from client's destructor from
// closing the socket.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      closed_(other.closed_),
      timed_out_(other.timed_out_) {}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Client::shrink_receive_buffer() {
    const int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool Client::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the process; MSG_DONTWAIT makes a full send buffer return at once, so
        // the poll below limits the wait.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A pool that stopped reading: give up after the bound.
            pollfd p{fd_, POLLOUT, 0};
            // A quarter of BOUND is 15 seconds, counted afresh for each wait.
            if (::poll(&p, 1, static_cast<int>(BOUND.count() / 4)) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        // send may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Client::fill(std::chrono::milliseconds bound) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
    if (ready == 0) {
        timed_out_ = true;
        return false;
    }
    char buffer[65536];
    // One read can bring part of a line or several lines, so callers must look for line feeds in
    // pending_ themselves.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds bound) {
    timed_out_ = false;
    const auto deadline = Clock::now() + bound;
    for (;;) {
        // Looking in the buffer before the clock returns a line that has already arrived even when
        // the bound is used up. An incomplete line stays in pending_ for the next call.
        if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
            std::string line = pending_.substr(0, feed);
            pending_.erase(0, feed + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out_ = true;
            return std::nullopt;
        }
        if (!fill(left)) return std::nullopt;
    }
}

std::optional<nlohmann::json> Client::read_json(std::chrono::milliseconds bound) {
    auto line = read_line(bound);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
}

std::optional<nlohmann::json> Client::read_reply(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The deadline covers all skipped notifications together. Once it has passed, the 1 ms
        // floor still lets read_json return lines already buffered.
        auto message = read_json(left.count() > 0 ? left : std::chrono::milliseconds(1));
        if (!message) return std::nullopt;
        // A message counts as a reply when it has no "method" key.
        if (!message->contains("method")) return message;
    }
}

bool Client::wait_closed(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pending_.clear();
        // fill also returns false when the connection ends, which is the success case here, so
        // only a failure with closed_ unset gives up.
        if (!fill(left) && !closed_) return false;
    }
    return true;
}

bool Client::quiet_for(std::chrono::milliseconds quiet) {
    timed_out_ = false;
    // Bytes left over from an earlier read count as noise, even without a full line.
    if (!pending_.empty()) return false;
    // fill fails on a closed connection too; timed_out_ tells silence from an ended connection.
    return !fill(quiet) && timed_out_;
}

std::string double_sha256(const std::string& bytes) {
    unsigned char first[SHA256_DIGEST_LENGTH];
    unsigned char second[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), first);
    SHA256(first, sizeof first, second);
    return std::string(reinterpret_cast<const char*>(second), sizeof second);
}

std::string from_hex(std::string_view hex) {
    // Expects hex digits only; setting bit 0x20 folds upper case to lower. "4F" gives 4 * 16 + 15
    // = 79. An unpaired last digit is dropped.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    return out;
}

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so both digit indexes stay within 0 to
    // 15.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace ozra::stratum_client
