// The router's reading of a request target: path selection (literal segments
// before `{name}` ones, 404, 405 with Allow, HEAD as GET without a body), the
// percent decoding and UTF-8 check of path parameters, the query reader with
// its duplicate and number rules, and the JSON content type. The input is a
// method, a content type and the target; a small table of routes answers
// with what its handler read. Beyond "no crash" every answer is compared
// with a model written here from the documented rules, and the layers around
// the routes (a listener's that refuses and decorates, a group's that
// decorates its routes and their 405) are checked where they act.
//
// Coverage: node/src/app/http_api/basic_router.cpp node/src/app/http_api/request_inputs.cpp

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_api/basic_router.hpp"
#include "app/runtime/runtime.hpp"
#include "fuzz_input.hpp"

namespace {

namespace asio = boost::asio;
namespace api = ozra::app::http_api;
namespace server = ozra::adapters::http_server;

// Each failed comparison ends in this trap, which stops the process so that the fuzzer keeps the
// input. No message is printed, so the failing check is found from the stack.
[[noreturn]] void fault() { __builtin_trap(); }

// ---- the model

std::string model_decode(std::string_view text, bool plus) {
    // Both hex cases count. The test comes before std::stoi, which throws on text that does not
    // begin with a number and would accept a sign or a blank.
    auto hex = [](char c) { return std::string_view("0123456789abcdefABCDEF").find(c) != std::string_view::npos; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape is read only when two hex digits follow, so `%4` at the end or `%zz` stays as
        // written. For `%41` at the start, i + 2 is 2, below the size of 3, and `A` comes out.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            // Only a literal plus turns into a blank, and only in a query. An escaped `%2B` has
            // gone through the branch above and stays a plus.
            out.push_back(plus && text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// Strict UTF-8 check: the first byte gives the length, the continuation bytes add six bits each,
// and the finished code point is tested for range. Empty text passes.
bool model_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Bytes 0x80 to 0xc1 get length 0 and are refused: they are continuation bytes, or the
        // starts 0xc0 and 0xc1 that could only write ASCII in two bytes. From 0xf5 on, the value
        // would pass 0x10ffff.
        const std::size_t n = b < 0x80 ? 1 : b >= 0xc2 && b < 0xe0 ? 2 : b >= 0xe0 && b < 0xf0 ? 3 : b >= 0xf0 && b < 0xf5 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        // The shift leaves the payload bits of the first byte: 0x1f, 0x0f or 0x07 for lengths 2, 3
        // and 4. For e2 82 ac it keeps 2, then the loop makes 0x82 and 0x20ac.
        std::uint32_t cp = n == 1 ? b : b & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3f);
        }
        // Refuses what the first byte alone cannot show: forms longer than needed (e0 80 80),
        // surrogates (ed a0 80 is 0xd800) and values past the last code point (f4 90 80 80 is
        // 0x110000).
        if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += n;
    }
    return true;
}

// The documented reasons of the unsigned rule, by std::from_chars.
std::string model_u32(std::string_view text) {
    if (text.empty()) return "error:cannot parse integer from empty string";
    // The digits are checked before the size, so a long number with a letter at its end is an
    // invalid digit and not too large. A sign or a blank is refused here too.
    for (char c : text) {
        if (c < '0' || c > '9') return "error:invalid digit found in string";
    }
    std::uint32_t value = 0;
    // With digits only, overflow is the one error left: 4294967295 passes, 4294967296 does not.
    // Leading zeros are dropped in the result, so `007` answers `7`.
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{})
        return "error:number too large to fit in target type";
    return std::to_string(value);
}

// Gives one piece more than there are separators, so empty text yields one empty piece and `a/`
// yields `a` and an empty one. The pieces are views into the caller's text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = text.find(by);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// The order of the methods matters: the model writes the Allow value in it, and the router's
// answer must match that text exactly.
struct Route {
    std::string_view pattern;
    std::vector<std::string_view> methods;
};
// Registration order; the same table is built on the router.
const std::vector<Route> ROUTES = {
    {"/a", {"GET", "POST"}}, {"/a/b", {"GET"}},   {"/a/{x}", {"GET"}}, {"/a/{x}/{y}", {"GET", "OPTIONS"}},
    {"/{p}/c", {"POST"}},    {"/", {"GET"}},      {"/a/", {"GET"}},
};

// The handler's answer to a query: what it read of "k" and "n".
std::string model_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!query.empty()) {
        for (std::string_view piece : split(query, '&')) {
            if (piece.empty()) continue;
            // The first equals sign splits, so `k=a=b` reads `a=b`, and a bare `k` has an empty
            // value. Names are decoded too, so `k=1&%6b=2` gives the key twice.
            auto equals = piece.find('=');
            pairs.emplace_back(model_decode(piece.substr(0, equals), true),
                               equals == std::string_view::npos ? "" : model_decode(piece.substr(equals + 1), true));
        }
    }
    std::string out;
    for (std::string_view key : {"k", "n"}) {
        std::vector<std::string> found;
        for (const auto& [name, value] : pairs) {
            if (name == key) found.push_back(value);
        }
        out += "|" + std::string(key) + "=";
        if (found.size() > 1) {
            out += "error:Failed to deserialize query string: duplicate field `" + std::string(key) + "`";
        } else if (found.empty()) {
            out += "none";
        } else if (key == "n") {
            // The number's reason is wrapped with the query prefix and the field name once its own
            // `error:` mark of six characters is cut. So `n=+5` reports an invalid digit, as the
            // plus has become a blank.
            const std::string read = model_u32(found[0]);
            out += read.starts_with("error:") ? "error:Failed to deserialize query string: n: " + read.substr(6) : read;
        } else {
            out += found[0];
        }
    }
    return out;
}

// The answer the model predicts. The allow text is compared only when the status is 405.
struct Expected {
    unsigned status = 0;
    std::string body;
    std::string allow;
};

// Predicts the answer in the router's order of refusals: no path 404, wrong method 405,
// undecodable parameter 400, wrong content type 415. Query errors do not change the status, since
// the handler writes them into its 200 body.
Expected model(std::string_view method, std::string_view target, bool json) {
    std::string_view path = target.substr(0, target.find('?'));
    const std::string_view query = target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
    if (!path.starts_with('/')) {
        auto scheme = path.find("://");
        if (scheme == std::string_view::npos) return {404, "", ""};
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    const std::vector<std::string_view> pieces = split(path.substr(1), '/');
    const Route* best = nullptr;
    std::size_t best_params = 0;
    std::vector<std::pair<std::string_view, std::string_view>> params;
    for (const Route& route : ROUTES) {
        const std::vector<std::string_view> segments = split(route.pattern.substr(1), '/');
        if (segments.size() != pieces.size()) continue;
        std::vector<std::pair<std::string_view, std::string_view>> found;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            if (segments[i].size() >= 2 && segments[i].front() == '{') {
                // A parameter never matches an empty segment, so `/a/` reaches its own literal
                // route and not `/a/{x}`. The raw text is kept here and decoded only after a route
                // is chosen.
                ok = !pieces[i].empty();
                found.emplace_back(segments[i].substr(1, segments[i].size() - 2), pieces[i]);
            } else {
                ok = segments[i] == pieces[i];
            }
        }
        // Fewest parameters win, and the strict comparison leaves a tie to the earlier route.
        // `/a/c` fits both `/a/{x}` and `/{p}/c` with one parameter each, so the first is taken
        // and a POST there gets 405.
        if (ok && (!best || found.size() < best_params)) {
            best = &route;
            best_params = found.size();
            params = found;
        }
    }
    if (!best) return {404, "", ""};
    const std::string_view wanted = method == "HEAD" ? "GET" : method;
    bool has = false;
    std::string allow;
    for (std::string_view m : best->methods) {
        has = has || m == wanted;
        // HEAD is listed right after GET, so `/a` gives `GET, HEAD, POST`.
        allow += (allow.empty() ? "" : ", ") + std::string(m) + (m == "GET" ? ", HEAD" : "");
    }
    if (!has) return {405, "", allow};
    std::string body = std::string(best->pattern);
    for (const auto& [name, raw] : params) {
        const std::string value = model_decode(raw, false);
        if (!model_utf8(value)) return {400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`", ""};
        body += "|" + std::string(name) + "=" + value;
    }
    if (wanted == "POST" && !json) return {415, "Expected request with `Content-Type: application/json`", ""};
    return {200, body + model_query(query), ""};
}

// ---- the router

std::string answer(std::string_view pattern, const api::RequestBase& request) {
    // Writes the same text as the model: pattern, parameters, then k and n. The fixed order x, y,
    // p fits because no pattern in the table names them in another order; a new parameter name
    // must be added here.
    std::string out(pattern);
    for (std::string_view name : {"x", "y", "p"}) {
        if (pattern.find("{" + std::string(name) + "}") != std::string_view::npos)
            out += "|" + std::string(name) + "=" + std::string(request.param(name));
    }
    auto k = request.query().text("k");
    out += "|k=" + (!k ? "error:" + k.error().body : *k ? **k : "none");
    auto n = request.query().number<std::uint32_t>("n");
    out += "|n=" + (!n ? "error:" + n.error().body : *n ? std::to_string(**n) : "none");
    return out;
}

const server::Dispatcher& dispatcher() {
    static const server::Dispatcher d = [] {
        api::RouteTable table;
        // A group layer that only decorates, also around the group's 405s,
        // and a listener layer that refuses targets holding "/deny" and
        // decorates every answer.
        auto shared = std::make_shared<api::Group>();
        shared->wraps_wrong_method = true;
        shared->layers.push_back(
            {nullptr, [](const server::RequestHead&, server::Response& r) { r.fields.emplace_back("x-group", "1"); }});
        std::shared_ptr<const api::Group> group = shared;
        table.add_listener_layer(
            {[](const server::RequestHead& h) -> std::optional<server::Response> {
                 // The raw target is searched, query included, and before any routing:
                 // `/a?k=/deny` is refused, and so is an unknown path holding the text.
                 if (h.target.find("/deny") == std::string::npos) return std::nullopt;
                 server::Response refusal;
                 refusal.status = 403;
                 refusal.body = "denied";
                 return refusal;
             },
             [](const server::RequestHead&, server::Response& r) { r.fields.emplace_back("x-listener", "1"); }});
        for (const Route& route : ROUTES) {
            for (std::string_view m : route.methods) {
                // Whatever is neither GET nor POST is registered as OPTIONS, so another method in
                // the table needs its own case here.
                const api::Method method = m == "GET" ? api::Method::get : m == "POST" ? api::Method::post : api::Method::options;
                table.add(method, route.pattern, group, method == api::Method::post ? api::Body::json : api::Body::none,
                          [pattern = route.pattern](api::RequestBase request) -> asio::awaitable<server::Response> {
                              server::Response response;
                              response.body = answer(pattern, request);
                              co_return response;
                          });
            }
        }
        return table.dispatcher();
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ozra::app::runtime::Runtime runtime(1, 1);
    ozra::fuzz::FuzzInput in(data, size);
    static constexpr std::string_view METHODS[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "get"};
    static constexpr std::string_view TYPES[] = {"application/json", "Application/JSON; charset=utf-8",
                                                 "application/problem+json", "text/plain", "application/+json", ""};
    const std::uint8_t choice = in.byte();
    server::RequestHead head;
    head.method = METHODS[choice % 6];
    const std::string_view type = TYPES[(choice >> 3) % 6];
    // An empty type stands for a request without the header, not for one with an empty value.
    if (!type.empty()) head.fields.emplace_back("content-type", type);
    head.target = in.rest();
    const bool json = api::is_json_content_type(head.field("content-type"));
    if (json != (type == "application/json" || type.starts_with("Application/JSON;") || type == "application/problem+json"))
        fault();

    Expected expected = model(head.method, head.target, json);
    // Replaces the model's answer whatever it was, because the listener's refusal comes before the
    // route is chosen.
    if (head.target.find("/deny") != std::string::npos) expected = {403, "denied", ""};
    server::Response response;
    // The coroutine takes references as parameters and captures nothing; both objects live in this
    // function, which waits in block_on until it has ended.
    runtime.block_on([](const server::RequestHead& h, server::Response& out) -> asio::awaitable<void> {
        server::Route route = co_await dispatcher()(h);
        if (auto* step = std::get_if<server::BodyStep>(&route)) {
            out = co_await step->handle("{}");
        } else {
            out = std::get<server::Response>(std::move(route));
        }
    }(head, response));
    if (response.status != expected.status || response.body != expected.body) fault();
    // A HEAD answer still carries the body a GET would have, which the comparison above relies on;
    // only this flag differs, on refusals as well.
    if (response.omit_body != (head.method == "HEAD")) fault();
    if (expected.status == 405) {
        // Allow has to be the first field, so it must be set before the layers append theirs.
        if (response.fields.empty() || response.fields[0].first != "allow" || response.fields[0].second != expected.allow)
            fault();
    }
    // Every answer passes the listener's layer last; the group's layer
    // decorates what its routes answer and their 405, never a 404 or a
    // refusal of the listener.
    const auto count = [&](std::string_view name) {
        return std::count_if(response.fields.begin(), response.fields.end(), [&](const auto& f) { return f.first == name; });
    };
    // The count is tested first, so back() is not reached on an empty list.
    if (count("x-listener") != 1 || response.fields.back().first != "x-listener") fault();
    const bool grouped = expected.status == 200 || expected.status == 405;
    if (grouped && count("x-group") != 1) fault();
    // Answers with 400 or 415 fall under neither of the two group checks.
    if ((expected.status == 404 || expected.status == 403) && count("x-group") != 0) fault();
    return 0;
}
