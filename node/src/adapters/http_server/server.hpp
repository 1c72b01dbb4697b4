#pragma once
// The HTTP/1.x server over an admitted listener: keep-alive, a bounded head,
// the request smuggling forms refused, 100 Continue only for a body the
// dispatcher asked for, and a drain that ends idle connections at once while
// in-flight requests finish with "Connection: close".

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "adapters/http_listener/admitted_listener.hpp"
#include "adapters/http_server/exchange.hpp"

namespace ozra::adapters::http_server {

// Browsers send every cookie they hold for localhost with each request.
inline constexpr std::size_t HEAD_LIMIT = 64 * 1024;

struct ServerSettings {
    // Also the most the server holds of a chunk-size line or a trailer.
    std::size_t head_limit = HEAD_LIMIT;
    // Lower-case names of fields refused with 400 when a request repeats
    // them; Host is always one of them.
    std::vector<std::string> single_fields;
};

class HttpServer {
public:
    HttpServer(http_listener::AdmittedListener& listener, Dispatcher dispatcher, ServerSettings settings = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves until drained, then returns once every connection has ended.
    boost::asio::awaitable<void> run();
    // From any thread: stop accepting, close idle connections at once, let
    // in-flight requests finish and close after their answer.
    void drain();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ozra::adapters::http_server
