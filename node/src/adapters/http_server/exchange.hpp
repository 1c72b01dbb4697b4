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
#include <mutex>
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
// stops early. Nothing is aborted by the signal itself. The server watches
// the client only once someone has looked at the signal, so that requests
// whose handlers never look pay nothing for it.
class Cancellation {
public:
    Cancellation() : state_(std::make_shared<State>()) {}

    bool raised() const {
        want();
        return state_->raised.load(std::memory_order_acquire);
    }
    std::shared_ptr<const std::atomic<bool>> flag() const {
        want();
        return std::shared_ptr<const std::atomic<bool>>(state_, &state_->raised);
    }
    void raise() const noexcept { state_->raised.store(true, std::memory_order_release); }

    // The server's side: what starts watching the client (it must not wait);
    // nothing once the request is over.
    void set_watch(std::function<void()> start) const {
        std::lock_guard lock(state_->mutex);
        state_->start = std::move(start);
        if (state_->start && state_->wanted.load()) state_->start();
    }

private:
    struct State {
        std::atomic<bool> raised{false};
        std::atomic<bool> wanted{false};
        std::mutex mutex;
        std::function<void()> start;
    };
    void want() const {
        if (state_->wanted.exchange(true)) return;
        std::lock_guard lock(state_->mutex);
        if (state_->start) state_->start();
    }
    std::shared_ptr<State> state_;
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
    // Bytes that live as long as the program (the embedded web page and its
    // scripts), sent in place of `body` straight from where they are, so
    // that no request copies them.
    std::optional<std::string_view> static_body = std::nullopt;
    bool omit_body = false;  // HEAD: the length of the body, but not its bytes
    bool secret = false;     // the body is wiped once it is sent (or the send failed)
};

// The body is read (up to `limit` bytes, else 413) and handed to `handle`.
struct BodyStep {
    std::size_t limit = 0;
    std::function<boost::asio::awaitable<Response>(std::string body)> handle;
    // The answer to a body over the limit, so that the layers that passed
    // the request can dress it; empty: the server's plain 413.
    std::function<Response(Response refusal)> over_limit;
};

// What follows the head: an answer at once, or a body to read first.
using Route = std::variant<Response, BodyStep>;
using Dispatcher = std::function<boost::asio::awaitable<Route>(const RequestHead&)>;

}  // namespace ozra::adapters::http_server
