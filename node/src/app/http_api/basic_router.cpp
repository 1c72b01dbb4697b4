/*
 * Stores routes by pattern and turns a request head into either a finished Response or a BodyStep
 * to be completed with the body. dispatch runs the listener checks, then route picks the path
 * entry and endpoint, runs the group's checks, decodes the parameters, and calls the handler or
 * defers it. Answers pass back out through the layers' decorate functions, innermost first.
 * Registration must end before the first dispatch, because requests hold plain pointers into the
 * table's vectors. The request head must outlive the coroutines and steps, which refer to it
 * without copying.
 */
#include "app/http_api/basic_router.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/utf8.hpp"

namespace ozra::app::http_api {

namespace asio = boost::asio;
using adapters::http_server::BodyStep;
using adapters::http_server::Dispatcher;
namespace server = adapters::http_server;

std::string_view method_name(Method method) {
    switch (method) {
        case Method::get: return "GET";
        case Method::post: return "POST";
        case Method::options: return "OPTIONS";
    }
    return "GET";
}

// The path and query are views into the target's text and head_ is a plain pointer, so a request
// must not outlive its head. The parameters and the body are owned.
RequestBase::RequestBase(const RequestHead& head, std::vector<PathParam> params, std::string body_in)
    : cancellation(head.cancellation),
      body(std::move(body_in)),
      head_(&head),
      params_(std::move(params)) {
    std::string_view target = head.target;
    auto question = target.find('?');
    path_ = target.substr(0, question);
    if (question != std::string_view::npos) query_ = target.substr(question + 1);
}

std::string_view RequestBase::param(std::string_view name) const {
    for (const auto& param : params_) {
        if (param.name == name) return param.value;
    }
    throw std::logic_error("route has no parameter " + std::string(name));
}

namespace {

struct Segment {
    std::string text;
    bool parameter = false;
};

struct Endpoint {
    Method method;
    std::shared_ptr<const Group> group;
    Body body;
    RouteTable::Handler handler;
};

// The parameters count lets find rank the entries that match the same path.
struct PathEntry {
    std::string pattern;
    std::vector<Segment> segments;
    std::size_t parameters = 0;
    std::vector<Endpoint> endpoints;
};

// Splits "/blocks/{id}" into the literal "blocks" and the parameter "id". Braces count only when
// they enclose the entire segment, so "a{id}" is a literal. The pattern "/" gives one empty
// literal segment.
std::vector<Segment> split_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route path must begin with /");
    std::vector<Segment> segments;
    std::string_view rest = pattern.substr(1);
    for (;;) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
            segments.push_back({std::string(piece.substr(1, piece.size() - 2)), true});
        } else {
            segments.push_back({std::string(piece), false});
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return segments;
}

// The path of the request target: origin form as it stands, the path of an
// absolute form, nothing for anything else.
std::optional<std::string_view> target_path(std::string_view target) {
    // The query is cut first so that a "://" inside it isn't taken for a scheme. An absolute form
    // with a host but no path gives "/".
    std::string_view path = target.substr(0, target.find('?'));
    if (path.starts_with('/')) return path;
    auto scheme = path.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto slash = path.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::string_view("/");
    return path.substr(slash);
}

// Matches `path` against the entry; fills the raw parameter texts.
bool matches(const PathEntry& entry, std::string_view path, std::vector<std::string_view>& raw) {
    raw.clear();
    // Needs the leading slash that target_path guarantees.
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < entry.segments.size(); ++i) {
        auto slash = rest.find('/');
        bool last = i + 1 == entry.segments.size();
        // The final segment must have no slash after it and the others must have one, so the
        // segment counts have to agree: "/a/" has a second, empty piece and doesn't match the
        // pattern "/a".
        if (last != (slash == std::string_view::npos)) return false;
        std::string_view piece = rest.substr(0, slash);
        const Segment& segment = entry.segments[i];
        if (segment.parameter) {
            if (piece.empty()) return false;
            raw.push_back(piece);
        } else if (piece != segment.text) {
            return false;
        }
        if (!last) rest = rest.substr(slash + 1);
    }
    return true;
}

Response empty(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

}  // namespace

struct RouteTable::Table {
    std::vector<Layer> listener_layers;
    std::vector<PathEntry> paths;

    // Runs the checks of `layers` in order; on a refusal, the layers passed
    // so far decorate it. `passed` counts the layers that let it through.
    static std::optional<Response> check(const std::vector<Layer>& layers, const RequestHead& head,
                                         std::size_t& passed) {
        passed = 0;
        for (const Layer& layer : layers) {
            if (layer.check) {
                if (auto refusal = layer.check(head)) {
                    // If the second of three layers refuses, its own decorate runs first and then
                    // the first layer's; the third never sees the request.
                    if (layer.decorate) layer.decorate(head, *refusal);
                    decorate(layers, passed, head, *refusal);
                    return refusal;
                }
            }
            ++passed;
        }
        return std::nullopt;
    }

    static void decorate(const std::vector<Layer>& layers, std::size_t count, const RequestHead& head,
                         Response& response) {
        // Runs inside out, the reverse of the checks. The decrement in the condition lets the
        // unsigned index stop at 0.
        for (std::size_t i = count; i-- > 0;) {
            if (layers[i].decorate) layers[i].decorate(head, response);
        }
    }

    const PathEntry* find(std::string_view path, std::vector<std::string_view>& raw) const {
        // For the path "/blocks/tip", a pattern of that exact text has 0 parameters and beats
        // "/blocks/{id}" with 1. The comparison is strict, so on a tie the entry registered first
        // stays.
        const PathEntry* best = nullptr;
        std::vector<std::string_view> candidate;
        for (const PathEntry& entry : paths) {
            if (!matches(entry, path, candidate)) continue;
            // A literal segment wins over a parameter.
            if (best == nullptr || entry.parameters < best->parameters) {
                best = &entry;
                // Saved along with best, since the next match attempt clears candidate.
                raw = candidate;
            }
        }
        return best;
    }

    // The answer without the listener layers.
    asio::awaitable<server::Route> route(const RequestHead& head) const {
        auto path = target_path(head.target);
        std::vector<std::string_view> raw;
        const PathEntry* entry = path ? find(*path, raw) : nullptr;
        if (entry == nullptr) co_return empty(404);

        bool head_request = head.method == "HEAD";
        // HEAD has no Method value of its own, so it is looked up as GET.
        std::string_view wanted = head_request ? std::string_view("GET") : std::string_view(head.method);
        const Endpoint* endpoint = nullptr;
        for (const Endpoint& candidate : entry->endpoints) {
            // add refuses a second endpoint for the same method, so at most one matches and the
            // loop needs no break.
            if (method_name(candidate.method) == wanted) endpoint = &candidate;
        }
        if (endpoint == nullptr) co_return wrong_method(*entry, head);

        const std::vector<Layer>& layers = endpoint->group->layers;
        std::size_t passed = 0;
        // The group's checks come before parameter decoding and the content type check, so a
        // refusal here takes precedence over those rejections.
        if (auto refusal = check(layers, head, passed)) co_return std::move(*refusal);

        std::vector<PathParam> params;
        std::size_t next = 0;
        for (const Segment& segment : entry->segments) {
            if (!segment.parameter) continue;
            // Decoding after matching keeps an encoded slash inside its parameter. matches filled
            // raw in segment order, which keeps next aligned with the parameter segments.
            std::string decoded = percent_decode(raw[next++], false);
            if (!is_valid_utf8(decoded)) {
                Response rejection = path_rejection("Invalid UTF-8 in `" + segment.text + "`");
                // The group's checks have all passed by now, so the full set of layers decorates
                // the rejection.
                decorate(layers, layers.size(), head, rejection);
                co_return rejection;
            }
            params.push_back({segment.text, std::move(decoded)});
        }

        if (endpoint->body == Body::json) {
            if (!is_json_content_type(head.field("content-type"))) {
                Response rejection = json_content_type_rejection();
                decorate(layers, layers.size(), head, rejection);
                co_return rejection;
            }
            // Defers the handler until the body is there: the step carries the limit, a function
            // that takes the body and one that takes a refusal. Both reach the layers through the
            // endpoint in the table, not through this coroutine's locals, because they run after
            // it has ended. The parameters are moved out on use, so a step can be handled only
            // once.
            BodyStep step{endpoint->group->body_limit,
                               [endpoint, &head, params = std::move(params)](
                                   std::string body) mutable -> asio::awaitable<Response> {
                                   RequestBase request(head, std::move(params), std::move(body));
                                   Response response = co_await endpoint->handler(std::move(request));
                                   decorate(endpoint->group->layers, endpoint->group->layers.size(), head, response);
                                   co_return response;
                               },
                           [endpoint, &head](Response refusal) {
                               decorate(endpoint->group->layers, endpoint->group->layers.size(), head, refusal);
                               return refusal;
                           }};
            co_return step;
        }
        RequestBase request(head, std::move(params), std::string());
        Response response = co_await endpoint->handler(std::move(request));
        decorate(layers, layers.size(), head, response);
        // The GET handler has run in full; only the sending of the body is suppressed.
        response.omit_body = head_request;
        co_return response;
    }

    // A path registered with GET and then POST gets "GET, HEAD, POST" in Allow.
    Response wrong_method(const PathEntry& entry, const RequestHead& head) const {
        std::string allow;
        std::vector<const Group*> wrapping;
        for (const Endpoint& endpoint : entry.endpoints) {
            if (!allow.empty()) allow += ", ";
            allow += method_name(endpoint.method);
            if (endpoint.method == Method::get) allow += ", HEAD";
            const Group* group = endpoint.group.get();
            // Endpoints of a path may share a group; listing it once keeps its layers from running
            // twice.
            if (group->wraps_wrong_method && std::find(wrapping.begin(), wrapping.end(), group) == wrapping.end()) {
                wrapping.push_back(group);
            }
        }
        Response answer = empty(405);
        answer.fields.emplace_back("allow", std::move(allow));
        // The path's layers, outermost first: the first group registered.
        std::vector<Layer> layers;
        for (const Group* group : wrapping) layers.insert(layers.end(), group->layers.begin(), group->layers.end());
        std::size_t passed = 0;
        // A refusal by one of these layers replaces the 405, including its Allow header.
        if (auto refusal = check(layers, head, passed)) return std::move(*refusal);
        decorate(layers, layers.size(), head, answer);
        return answer;
    }

    asio::awaitable<server::Route> dispatch(const RequestHead& head) const {
        std::size_t passed = 0;
        // These checks come before route selection, so a refusal is given whether or not the path
        // exists.
        if (auto refusal = check(listener_layers, head, passed)) {
            // A HEAD is refused without the body, as it is answered.
            refusal->omit_body = refusal->omit_body || head.method == "HEAD";
            co_return std::move(*refusal);
        }
        server::Route routed = co_await route(head);
        if (auto* answer = std::get_if<Response>(&routed)) {
            decorate(listener_layers, listener_layers.size(), head, *answer);
            answer->omit_body = answer->omit_body || head.method == "HEAD";
            co_return routed;
        }
        if (listener_layers.empty()) co_return routed;
        auto& step = std::get<BodyStep>(routed);
        // The answer doesn't exist yet, so decoration is wrapped around the step. inner runs
        // first, which lets the group's layers decorate before the listener's. The closure holds a
        // plain this, so something that shares the table, such as the dispatcher, has to stay
        // alive until the step is done.
        step.handle = [this, &head, inner = std::move(step.handle)](std::string body) -> asio::awaitable<Response> {
            Response response = co_await inner(std::move(body));
            decorate(listener_layers, listener_layers.size(), head, response);
            co_return response;
        };
        step.over_limit = [this, &head, inner = std::move(step.over_limit)](Response refusal) {
            if (inner) refusal = inner(std::move(refusal));
            decorate(listener_layers, listener_layers.size(), head, refusal);
            return refusal;
        };
        co_return routed;
    }
};

RouteTable::RouteTable() : table_(std::make_shared<Table>()) {}
RouteTable::~RouteTable() = default;
RouteTable::RouteTable(RouteTable&&) noexcept = default;
RouteTable& RouteTable::operator=(RouteTable&&) noexcept = default;

// Patterns are compared as text, so the methods of one path need the same spelling. "/a/{x}" and
// "/a/{y}" become two entries, and find picks the first for requests that fit both.
void RouteTable::add(Method method, std::string_view pattern, std::shared_ptr<const Group> group, Body body,
                     Handler handler) {
    if (!group) throw std::invalid_argument("route without a group");
    PathEntry* entry = nullptr;
    for (PathEntry& candidate : table_->paths) {
        if (candidate.pattern == pattern) entry = &candidate;
    }
    if (entry == nullptr) {
        PathEntry fresh;
        fresh.pattern = std::string(pattern);
        // Throws on a bad pattern before the entry is stored, which leaves the table as it was.
        fresh.segments = split_pattern(pattern);
        for (const Segment& segment : fresh.segments) fresh.parameters += segment.parameter ? 1 : 0;
        table_->paths.push_back(std::move(fresh));
        // Taken after push_back, which can move the entries to new storage.
        entry = &table_->paths.back();
    }
    for (const Endpoint& endpoint : entry->endpoints) {
        if (endpoint.method == method) throw std::invalid_argument("route registered twice: " + std::string(pattern));
    }
    entry->endpoints.push_back(Endpoint{method, std::move(group), body, std::move(handler)});
}

void RouteTable::add_listener_layer(Layer layer) { table_->listener_layers.push_back(std::move(layer)); }

// The returned function shares ownership, so it keeps working after the RouteTable is gone. It
// shares the live table, not a snapshot: a later add could reallocate vectors that running
// requests point into.
Dispatcher RouteTable::dispatcher() const {
    return [table = std::shared_ptr<const Table>(table_)](const RequestHead& head) { return table->dispatch(head); };
}

}  // namespace ozra::app::http_api
