#pragma once
// An HTTP/1.1 client for the API tests, written on the raw test socket so
// that it shares nothing with the server it tests: it sends requests byte for
// byte as built (any Host, Origin or Authorization, or none) and reads answers
// framed by Content-Length or by the end of the connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_socket.hpp"

namespace ozra::test::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    Headers headers;
    // Sent with a Content-Length when present.
    std::optional<std::string> body;

    HttpRequest& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    // The request as bytes, head and body.
    std::string bytes() const;
};

struct HttpReply {
    unsigned status = 0;  // 0: no complete answer arrived
    Headers headers;
    std::string body;
    bool closed = false;  // the server closed the connection after (or instead of) it
    std::string raw_head;

    // The first header of that name (case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    explicit HttpClient(std::uint16_t port) : socket_(port) {}

    bool send(std::string_view bytes) { return socket_.send(bytes); }
    // One answer; `head_only` for answers to HEAD (no body follows).
    HttpReply read_reply(bool head_only = false, std::chrono::milliseconds bound = SOCKET_BOUND);
    HttpReply exchange(const HttpRequest& request) {
        if (!send(request.bytes())) return HttpReply{0, {}, {}, true, {}};
        return read_reply(request.method == "HEAD");
    }
    // Whether the server has closed the connection (reads what is left).
    bool closed_by_server(std::chrono::milliseconds bound = SOCKET_BOUND);

    RawSocket& socket() { return socket_; }

private:
    RawSocket socket_;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace ozra::test::http
