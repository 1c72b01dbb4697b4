#pragma once
// What a handler sees of one HTTP exchange, free of the server's I/O library
// so that handler code compiles quickly. The server reads the head, asks the
// dispatcher what to do, and reads the body only when the answer is a
// `BodyStep`.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ozra::adapters::http_server {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Raised by the server when the client goes away or the server drains; a
// handler with long work looks at it (or hands `flag()` to a blocking job) and
// stops early. Nothing is aborted by the signal itself.
class Cancellation {
public:
    Cancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    bool raised() const noexcept { return flag_->load(std::memory_order_acquire); }
    std::shared_ptr<const std::atomic<bool>> flag() const noexcept { return flag_; }
    void raise() const noexcept { flag_->store(true, std::memory_order_release); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct RequestHead {
    std::string method;
    std::string target;  // raw, as sent
    Fields fields;
    bool has_body = false;
    Cancellation cancellation;

    // The value of the first field of that name (names compared ignoring case).
    std::optional<std::string_view> field(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    Fields fields;
    std::string body;
    bool omit_body = false;  // HEAD: the length of the body, but not its bytes
};

// The body is read (up to `limit` bytes, else 413) and handed to `handle`.
struct BodyStep {
    std::size_t limit = 0;
    std::function<boost::asio::awaitable<Response>(std::string body)> handle;
    // Sees the 413 of a body over the limit before it is sent, so that the
    // route's layers add their headers to it as to any other answer.
    std::function<void(Response&)> refused;
};

// What follows the head: an answer at once, or a body to read first.
using Route = std::variant<Response, BodyStep>;
using Dispatcher = std::function<boost::asio::awaitable<Route>(const RequestHead&)>;

}  // namespace ozra::adapters::http_server
