#include "adapters/http_server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <list>
#include <mutex>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>

#include "base/line_writer.hpp"

namespace ozra::adapters::http_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using http_listener::AdmittedStream;

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The framing forms a proxy in front could read differently from us: a
// length beside chunked coding, two lengths, or any coding but chunked.
template <class Header>
bool ambiguous_framing(const Header& header) {
    std::size_t lengths = 0;
    std::size_t codings = 0;
    std::string first_length;
    for (const auto& field : header) {
        if (field.name() == http::field::content_length) {
            std::string value(trimmed(field.value()));
            if (lengths++ == 0) first_length = value;
            else if (value != first_length) return true;
        } else if (field.name() == http::field::transfer_encoding) {
            ++codings;
            if (lowered(trimmed(field.value())) != "chunked") return true;
        }
    }
    return codings > 1 || (codings > 0 && lengths > 0);
}

// Fields a request may carry once at most: a second Host could name another
// site than the one the guard judged.
template <class Header>
bool repeated_field(const Header& header, const std::vector<std::string>& single) {
    std::vector<std::size_t> seen(single.size() + 1, 0);
    for (const auto& field : header) {
        if (field.name() == http::field::host) {
            if (++seen[0] > 1) return true;
            continue;
        }
        if (single.empty()) continue;
        const std::string name = lowered(field.name_string());
        for (std::size_t i = 0; i < single.size(); ++i) {
            if (name == single[i] && ++seen[i + 1] > 1) return true;
        }
    }
    return false;
}

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == boost::system::error_code(http::error::end_of_stream).category();
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<State> {
    State(http_listener::AdmittedListener& listener_in, Dispatcher dispatcher_in, ServerSettings settings_in)
        : listener(listener_in), dispatcher(std::move(dispatcher_in)), settings(settings_in) {}

    // One per open connection; `idle` is read and written on the
    // connection's own executor only.
    struct Connection {
        asio::any_io_executor executor;
        AdmittedStream* stream = nullptr;
        bool idle = true;
        // The signal of the request in flight, raised by a drain.
        std::mutex guard;
        std::optional<Cancellation> current;
    };

    http_listener::AdmittedListener& listener;
    Dispatcher dispatcher;
    ServerSettings settings;
    std::atomic<bool> draining{false};
    std::mutex mutex;
    // Every admitted connection from its acceptance until its coroutine
    // ends, so that the run's end waits for connections not yet started too.
    std::list<std::shared_ptr<Connection>> connections;
    std::shared_ptr<asio::steady_timer> all_ended;
    // Set by the run once it waits for the last connection: only then does
    // the last one to end wake it.
    bool awaiting_end = false;

    void close_if_idle(Connection& connection) {
        if (connection.idle && connection.stream != nullptr) {
            boost::system::error_code ignored;
            connection.stream->socket().cancel(ignored);
            connection.stream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        }
    }

    // Owns the state, which outlives the run when a connection is slower.
    static asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Connection> self,
                                       AdmittedStream stream);
    asio::awaitable<bool> exchange(AdmittedStream& stream, boost::beast::flat_buffer& buffer, Connection& self);
};

namespace {

// The watch of one request's client, used on the connection's strand only.
struct ClientWatch {
    AdmittedStream* stream;
    Cancellation cancellation;
    bool over = false;
    bool watching = false;
};

// While a handler runs nothing reads the socket: a readable socket that
// holds no byte means the client has gone. Bytes of a pipelined request end
// the watch without a verdict. The watch starts when the handler first looks
// at its signal.
// The signal holds its starter weakly: the watch holds the signal, and a
// request whose coroutine is destroyed mid-handler must not leave the two
// holding each other.
std::shared_ptr<ClientWatch> watch_disconnect(AdmittedStream& stream, const Cancellation& cancellation) {
    auto watch = std::make_shared<ClientWatch>(ClientWatch{&stream, cancellation});
    auto executor = stream.get_executor();
    cancellation.set_watch([weak = std::weak_ptr<ClientWatch>(watch), executor] {
        auto watch = weak.lock();
        if (!watch) return;
        asio::post(executor, [watch] {
            if (watch->over || watch->watching) return;
            watch->watching = true;
            int fd = watch->stream->socket().native_handle();
            watch->stream->socket().async_wait(
                asio::ip::tcp::socket::wait_read, [cancellation = watch->cancellation, fd](boost::system::error_code ec) {
                    if (ec) return;
                    char byte = 0;
                    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        cancellation.raise();
                    }
                });
        });
    });
    return watch;
}

// On the connection's strand, once the handler is done.
void end_watch(ClientWatch& watch) {
    watch.cancellation.set_watch(nullptr);
    watch.over = true;
    if (watch.watching) {
        // The watch is the only operation waiting on the socket.
        boost::system::error_code ignored;
        watch.stream->socket().cancel(ignored);
    }
}

void report_fault(const std::exception& fault) {
    print_error_line(std::string("internal fault: ") + fault.what());
}

// Clears the body of a secret answer on every way out of the send.
struct BodyWipe {
    std::string& body;
    bool secret;
    ~BodyWipe() {
        if (secret) explicit_bzero(body.data(), body.capacity());
    }
};

template <class Body>
asio::awaitable<void> write_message(AdmittedStream& stream, http::response<Body>& out, bool omit_body, bool close) {
    out.prepare_payload();
    out.keep_alive(!close);
    if (omit_body) {
        http::response_serializer<Body> serializer(out);
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
    } else {
        co_await http::async_write(stream, out, asio::use_awaitable);
    }
}

asio::awaitable<void> send(AdmittedStream& stream, Response response, bool close) {
    const auto status = static_cast<http::status>(response.status);
    if (response.static_body) {
        http::response<http::span_body<const char>> out(status, 11);
        for (auto& [name, value] : response.fields) out.insert(name, value);
        out.body() = boost::beast::span<const char>(response.static_body->data(), response.static_body->size());
        co_await write_message(stream, out, response.omit_body, close);
        co_return;
    }
    http::response<http::string_body> out(status, 11);
    for (auto& [name, value] : response.fields) out.insert(name, value);
    out.body() = std::move(response.body);
    BodyWipe wipe{out.body(), response.secret};
    co_await write_message(stream, out, response.omit_body, close);
}

Response plain(unsigned status, std::string text) {
    Response response;
    response.status = status;
    response.fields.emplace_back("content-type", "text/plain; charset=utf-8");
    response.body = std::move(text);
    return response;
}

}  // namespace

// One request: false when the connection must end after it.
asio::awaitable<bool> HttpServer::State::exchange(AdmittedStream& stream, boost::beast::flat_buffer& buffer,
                                                   Connection& self) {
    stream.await_next_request();
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.head_limit));
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    self.idle = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        Response refusal = plain(431, "Request Header Fields Too Large");
        co_await send(stream, std::move(refusal), true);
        co_return false;
    }
    if (ec && is_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Response refusal = plain(400, "Bad Request");
        co_await send(stream, std::move(refusal), true);
        co_return false;
    }
    if (ec) co_return false;
    const auto& header = parser.get();
    if (ambiguous_framing(header) || repeated_field(header, settings.single_fields)) {
        Response refusal = plain(400, "Bad Request");
        co_await send(stream, std::move(refusal), true);
        co_return false;
    }

    RequestHead head;
    head.method = std::string(header.method_string());
    head.target = std::string(header.target());
    for (const auto& field : header) head.fields.emplace_back(field.name_string(), field.value());
    head.has_body = !parser.is_done();
    bool close = !header.keep_alive();

    {
        std::lock_guard lock(self.guard);
        self.current = head.cancellation;
    }
    if (draining.load()) head.cancellation.raise();

    // A handler's internal fault ends its request unanswered; the connection
    // goes with it, and the server serves on.
    std::optional<Route> routed;
    auto watch = watch_disconnect(stream, head.cancellation);
    try {
        routed.emplace(co_await dispatcher(head));
    } catch (const std::exception& fault) {
        report_fault(fault);
    }
    end_watch(*watch);
    if (!routed) co_return false;
    Route route = std::move(*routed);
    Response response;
    if (auto* answer = std::get_if<Response>(&route)) {
        response = std::move(*answer);
        // The unread body would be taken for the next request.
        if (head.has_body) close = true;
    } else {
        auto& step = std::get<BodyStep>(route);
        auto expect = head.field("expect");
        if (expect && lowered(trimmed(*expect)) == "100-continue") {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream, asio::buffer(CONTINUE), asio::use_awaitable);
        }
        // A declared length is judged now; a chunked body while it arrives.
        auto declared = parser.content_length();
        if (!declared || *declared <= step.limit) {
            http::request_parser<http::string_body> body_parser(std::move(parser));
            body_parser.body_limit(step.limit);
            co_await http::async_read(stream, buffer, body_parser, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                stream.request_received();
                bool answered = false;
                auto body_watch = watch_disconnect(stream, head.cancellation);
                try {
                    response = co_await step.handle(std::move(body_parser.get().body()));
                    answered = true;
                } catch (const std::exception& fault) {
                    report_fault(fault);
                }
                end_watch(*body_watch);
                if (!answered) co_return false;
            }
        } else {
            ec = http::error::body_limit;
        }
        // A chunk line or a trailer that outgrew the read buffer.
        if (ec == http::error::buffer_overflow) {
            co_await send(stream, plain(431, "Request Header Fields Too Large"), true);
            co_return false;
        }
        if (ec == http::error::body_limit) {
            Response refusal = plain(413, "Failed to buffer the request body: length limit exceeded");
            if (step.over_limit) refusal = step.over_limit(std::move(refusal));
            co_await send(stream, std::move(refusal), true);
            co_return false;
        }
        if (ec && is_parse_error(ec) && ec != http::error::partial_message) {
            Response refusal = plain(400, "Bad Request");
            co_await send(stream, std::move(refusal), true);
            co_return false;
        }
        if (ec) co_return false;
    }
    stream.request_received();
    close = close || draining.load();
    {
        std::lock_guard lock(self.guard);
        self.current.reset();
    }
    co_await send(stream, std::move(response), close);
    co_return !close;
}

asio::awaitable<void> HttpServer::State::serve(std::shared_ptr<State> state, std::shared_ptr<Connection> self,
                                               AdmittedStream stream) {
    auto& draining = state->draining;
    auto& settings = state->settings;
    self->stream = &stream;
    try {
        // Bounded, so that a chunk line or a trailer that never ends cannot
        // grow it: the parser needs each of them whole in the buffer.
        boost::beast::flat_buffer buffer(settings.head_limit);
        while (!draining.load()) {
            self->idle = true;
            if (!co_await state->exchange(stream, buffer, *self)) break;
        }
        stream.shutdown_send();
        // Closing with unread bytes from the client would reset the
        // connection, and a reset makes the client's system discard the answer
        // it has not read yet: take what the client still sends (bounded in
        // bytes here and in time by the stream's deadlines) until it closes.
        // A drain does not wait for it: a drain arriving now closes the
        // connection like an idle one.
        self->idle = true;
        std::array<char, 4096> discard;
        std::size_t taken = 0;
        while (taken < settings.head_limit && !draining.load()) {
            boost::system::error_code ec;
            taken += co_await stream.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
    } catch (const boost::system::system_error&) {
        // A failed read or write ends this connection only.
    }
    self->stream = nullptr;
    std::lock_guard lock(state->mutex);
    state->connections.remove(self);
    if (state->connections.empty() && state->awaiting_end) {
        // A past expiry also wakes a wait that starts only after this.
        asio::post(state->all_ended->get_executor(),
                   [timer = state->all_ended] { timer->expires_at(asio::steady_timer::time_point::min()); });
    }
}

HttpServer::HttpServer(http_listener::AdmittedListener& listener, Dispatcher dispatcher, ServerSettings settings)
    : state_(std::make_shared<State>(listener, std::move(dispatcher), settings)) {}

HttpServer::~HttpServer() = default;

asio::awaitable<void> HttpServer::run() {
    auto state = state_;
    auto executor = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(state->mutex);
        state->all_ended = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    }
    try {
        for (;;) {
            http_listener::Admitted admitted = co_await state->listener.accept();
            auto connection = std::make_shared<State::Connection>();
            connection->executor = admitted.stream.get_executor();
            {
                std::lock_guard lock(state->mutex);
                state->connections.push_back(connection);
            }
            asio::co_spawn(connection->executor, State::serve(state, connection, std::move(admitted.stream)),
                           asio::detached);
        }
    } catch (const boost::system::system_error&) {
        // The listener was closed by the drain.
    }
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(state->mutex);
        if (state->connections.empty()) co_return;
        state->awaiting_end = true;
        timer = state->all_ended;
    }
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void HttpServer::drain() {
    auto state = state_;
    if (state->draining.exchange(true)) return;
    std::lock_guard lock(state->mutex);
    // The acceptor belongs to the executor that runs the accept loop.
    if (state->all_ended) {
        asio::dispatch(state->all_ended->get_executor(), [state] { state->listener.close(); });
    } else {
        state->listener.close();
    }
    for (auto& connection : state->connections) {
        {
            std::lock_guard connection_lock(connection->guard);
            if (connection->current) connection->current->raise();
        }
        asio::dispatch(connection->executor, [state, connection] { state->close_if_idle(*connection); });
    }
}

}  // namespace ozra::adapters::http_server
