#pragma once
// The route table of an HTTP listener, generic over the listener's context:
// the record of shared handles its handlers work on. A request passes,
// outermost first: the listener's layers (around every route and both
// fallbacks), route selection by exact raw path (a `{name}` segment matches
// one non-empty segment) and then by method, the layers of the route's group,
// the JSON content type, the body limit, and the handler.
//
// Unknown path: 404, empty. Known path, other method: 405, empty, with an
// Allow header; it passes the layers of groups that wrap their wrong-method
// answer. HEAD runs the GET handler and sends no body. Nothing answers
// OPTIONS unless a route is registered for it.
//
// A handler gets a `BasicRequest` (its own copy of the context, the decoded
// path parameters, the query, the head, the body when its route takes one,
// and the request's cancellation signal) and answers with a `Response` (see
// api_error.hpp for the JSON forms, request_inputs.hpp for the rejections).
// A handler that throws has hit an internal fault: its request ends
// unanswered with one line on standard error.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/http_server/exchange.hpp"
#include "app/http_api/request_inputs.hpp"

namespace ozra::app::http_api {

using adapters::http_server::Cancellation;
using adapters::http_server::RequestHead;
using adapters::http_server::Response;

// The framework's own limit for routes whose group sets none.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2 * 1024 * 1024;

enum class Method { get, post, options };
std::string_view method_name(Method method);

// Whether a route reads a body: `json` checks the content type (415) before
// the body is read and hands the handler the body's bytes.
enum class Body { none, json };

// What a request holds whatever its listener.
class RequestBase {
public:
    RequestBase(const RequestHead& head, std::vector<PathParam> params, std::string body);

    // Raised when the client goes away or the server drains.
    Cancellation cancellation;
    // Empty for routes without a body.
    std::string body;

    // Valid while the handler runs.
    const RequestHead& head() const { return *head_; }
    std::optional<std::string_view> header(std::string_view name) const { return head_->field(name); }
    // The path as sent (not decoded) and the raw query after "?".
    std::string_view path() const { return path_; }
    std::string_view raw_query() const { return query_; }

    // A `{name}` parameter of the route, percent-decoded.
    std::string_view param(std::string_view name) const;
    // A `{name}` parameter read by the unsigned rule; 400 "Invalid URL: …".
    template <class T>
    Result<T, Response> unsigned_param(std::string_view name) const {
        std::string_view text = param(name);
        auto parsed = parse_unsigned_as<T>(text);
        if (!parsed) {
            return Unexpected<Response>{path_rejection("Cannot parse `" + std::string(name) + "` with value `" +
                                                       std::string(text) + "` to a `" +
                                                       std::string(unsigned_type_name<T>()) + "`")};
        }
        return *parsed;
    }

    QueryReader query() const { return QueryReader(query_); }

    // The body read into T, or the framework's 400/422 answer.
    template <class T>
    Result<T, Response> json_body() const {
        return decode_json_body<T>(body);
    }

private:
    const RequestHead* head_;
    std::string_view path_;
    std::string_view query_;
    std::vector<PathParam> params_;
};

// A request with the handler's own copy of the listener's context.
template <class Context>
class BasicRequest : public RequestBase {
public:
    BasicRequest(Context state_in, RequestBase base) : RequestBase(std::move(base)), state(std::move(state_in)) {}

    Context state;
};

template <class Context>
using BasicHandler = std::function<boost::asio::awaitable<Response>(BasicRequest<Context>)>;

// A middleware on the head: `check` may answer in place of everything
// inside it (nothing: go on); `decorate` sees every answer that comes back
// out through it, its own refusals included. Either may be empty.
struct Layer {
    std::function<std::optional<Response>(const RequestHead&)> check;
    std::function<void(const RequestHead&, Response&)> decorate;
};

// Routes that share layers and a body limit.
struct Group {
    std::vector<Layer> layers;  // outermost first
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    // The layers also wrap the 405 of the group's paths (layers of the
    // path); otherwise they sit on the method endpoints only.
    bool wraps_wrong_method = false;
};

// The table itself, whatever the context: its handlers get the request
// without one.
class RouteTable {
public:
    using Handler = std::function<boost::asio::awaitable<Response>(RequestBase)>;

    RouteTable();
    ~RouteTable();
    RouteTable(RouteTable&&) noexcept;
    RouteTable& operator=(RouteTable&&) noexcept;

    // Registration, before the first dispatch; order is kept in Allow.
    void add(Method method, std::string_view pattern, std::shared_ptr<const Group> group, Body body, Handler handler);
    // Around every route and both fallbacks, outermost first.
    void add_listener_layer(Layer layer);

    // The server's dispatcher over this table; the table is shared and
    // immutable from here on.
    adapters::http_server::Dispatcher dispatcher() const;

private:
    struct Table;
    std::shared_ptr<Table> table_;
};

template <class Context>
class BasicRouter {
public:
    explicit BasicRouter(Context context) : context_(std::make_shared<const Context>(std::move(context))) {}

    // Registration, before the first dispatch; order is kept in Allow. Each
    // request's copy of the context is taken with its other inputs.
    void add(Method method, std::string_view pattern, std::shared_ptr<const Group> group, Body body,
             BasicHandler<Context> handler) {
        table_.add(method, pattern, std::move(group), body,
                   [context = context_, handler = std::move(handler)](RequestBase base) {
                       return handler(BasicRequest<Context>(Context(*context), std::move(base)));
                   });
    }
    // Around every route and both fallbacks, outermost first.
    void add_listener_layer(Layer layer) { table_.add_listener_layer(std::move(layer)); }

    // The server's dispatcher over this table; the table is shared and
    // immutable from here on.
    adapters::http_server::Dispatcher dispatcher() const { return table_.dispatcher(); }

    const Context& state() const { return *context_; }

private:
    std::shared_ptr<const Context> context_;
    RouteTable table_;
};

// A handler written for a narrower context, run on a router of a wider one
// that extends it: the request gets the narrower part of the wider copy.
template <class Wide, class Narrow>
BasicHandler<Wide> narrowed(BasicHandler<Narrow> handler) {
    static_assert(std::is_base_of_v<Narrow, Wide>);
    return [handler = std::move(handler)](BasicRequest<Wide> request) {
        Narrow narrow(static_cast<const Narrow&>(request.state));
        return handler(BasicRequest<Narrow>(std::move(narrow), static_cast<RequestBase&&>(request)));
    };
}

}  // namespace ozra::app::http_api
