#pragma once
// An independent Stratum v1 client for the pool's tests: plain sockets,
// nlohmann-json and OpenSSL's SHA-256, nothing of the pool's own code. It
// connects from a chosen loopback address, writes raw lines and reads the
// pool's lines with generous bounds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ozra::stratum_client {

inline constexpr std::chrono::milliseconds BOUND{60'000};

class Client {
public:
    // Connected to host_ip:port from source_ip (127.0.0.1 or 127.0.0.2).
    Client(std::uint16_t port, const std::string& source_ip = "127.0.0.1", const std::string& host_ip = "127.0.0.1");
    Client(Client&& other) noexcept;
    Client& operator=(Client&&) = delete;
    ~Client();

    // All bytes written; false when the connection refused them.
    bool send_raw(std::string_view bytes);
    bool send_line(std::string_view line) { return send_raw(std::string(line) + "\n"); }
    bool send(const nlohmann::json& message) { return send_line(message.dump()); }

    // The next line without its line feed; nothing when the connection
    // ended or the bound passed first (closed() and timed_out() tell which).
    std::optional<std::string> read_line(std::chrono::milliseconds bound = BOUND);
    std::optional<nlohmann::json> read_json(std::chrono::milliseconds bound = BOUND);
    // Lines until one holds a reply (an "id" that is not null); notifications
    // before it are dropped.
    std::optional<nlohmann::json> read_reply(std::chrono::milliseconds bound = BOUND);
    // True when the pool ends the connection within the bound (any lines
    // still coming are read and dropped).
    bool wait_closed(std::chrono::milliseconds bound = BOUND);
    // True when nothing arrives and the connection stays open for `quiet`.
    bool quiet_for(std::chrono::milliseconds quiet);

    bool closed() const { return closed_; }
    bool timed_out() const { return timed_out_; }
    void shrink_receive_buffer();
    void close();

private:
    bool fill(std::chrono::milliseconds bound);
    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
    bool timed_out_ = false;
};

// SHA-256 of SHA-256 through OpenSSL.
std::string double_sha256(const std::string& bytes);
std::string from_hex(std::string_view hex);
std::string to_hex(std::string_view bytes);

}  // namespace ozra::stratum_client
