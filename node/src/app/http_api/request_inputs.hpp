#pragma once
// How a request's inputs are taken apart before a handler uses them, and the
// framework's plain-text answers when they cannot be: percent decoding, the
// one rule for unsigned numbers in paths and queries, the query reader and
// the JSON body.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapters/http_server/exchange.hpp"
#include "base/result.hpp"
#include "json/record.hpp"

namespace ozra::app::http_api {

using adapters::http_server::Response;

// A plain-text answer of the framework (content-type text/plain; charset=utf-8).
Response plain_text(unsigned status, std::string text);

// Percent escapes decoded; an escape that is not two hexadecimal digits stays
// as written. With `plus_is_space` (query strings) "+" becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_space);

// ---- unsigned numbers

// Decimal digits only: no sign, no blank, no "0x"; leading zeros are fine.
// The error is the reason ("invalid digit found in string" and its siblings).
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t maximum);

template <class T>
Result<T, std::string> parse_unsigned_as(std::string_view text) {
    static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
    auto parsed = parse_unsigned(text, std::numeric_limits<T>::max());
    if (!parsed) return Unexpected<std::string>{std::move(parsed.error())};
    return static_cast<T>(*parsed);
}

// The name of an unsigned type as the path rejection names it ("u32").
template <class T>
constexpr std::string_view unsigned_type_name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

// ---- query strings

// 400 "Failed to deserialize query string: {description}".
Response query_rejection(std::string_view description);

// The query record of a route, read key by key: keys the route does not ask
// for are ignored; a key it asks for that appears twice is refused with
// "duplicate field `{key}`".
class QueryReader {
public:
    explicit QueryReader(std::string_view raw_query);

    // The decoded value, nothing when the key is absent.
    Result<std::optional<std::string>, Response> text(std::string_view key) const;

    template <class T>
    Result<std::optional<T>, Response> number(std::string_view key) const {
        auto value = text(key);
        if (!value) return Unexpected<Response>{std::move(value.error())};
        if (!*value) return std::optional<T>{};
        auto parsed = parse_unsigned_as<T>(**value);
        if (!parsed) return Unexpected<Response>{query_rejection(std::string(key) + ": " + parsed.error())};
        return std::optional<T>{*parsed};
    }

    template <class T>
    Result<T, Response> number_or(std::string_view key, T fallback) const {
        auto value = number<T>(key);
        if (!value) return Unexpected<Response>{std::move(value.error())};
        return value->value_or(fallback);
    }

    // A key without default: its absence is "missing field `{key}`".
    template <class T>
    Result<T, Response> required_number(std::string_view key) const {
        auto value = number<T>(key);
        if (!value) return Unexpected<Response>{std::move(value.error())};
        if (!*value) return Unexpected<Response>{query_rejection("missing field `" + std::string(key) + "`")};
        return **value;
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// ---- path parameters

struct PathParam {
    std::string_view name;
    std::string value;  // percent-decoded, valid UTF-8
};

// 400 "Invalid URL: {description}".
Response path_rejection(std::string_view description);

// ---- JSON bodies

// Whether the Content-Type names JSON: application/json or application/…+json,
// parameters allowed, case ignored.
bool is_json_content_type(std::optional<std::string_view> content_type);
// 415 "Expected request with `Content-Type: application/json`".
Response json_content_type_rejection();

// A body read into T: text that is not one well-formed JSON value is 400
// "Failed to parse the request body as JSON: …"; JSON of the wrong shape is
// 422 "Failed to deserialize the JSON body into the target type: [path: ]…".
Response json_body_rejection(const json::Error& error);

template <class T>
Result<T, Response> decode_json_body(std::string_view body) {
    json::ReaderOptions options;
    options.track_path = true;
    auto parsed = json::parse<T>(body, options);
    if (!parsed) return Unexpected<Response>{json_body_rejection(parsed.error())};
    return std::move(*parsed);
}

}  // namespace ozra::app::http_api
