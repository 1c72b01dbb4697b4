/*
 * Builds the two layers that add cross-origin headers to responses. The wallet layer has a check,
 * which refuses a disallowed Origin, and a decorate step, which adds the headers; both apply the
 * same test to the same hosted origin, so they agree on each request. The read layer only
 * decorates.
 */
#include "app/public_api/cors.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/public_api/origin.hpp"

namespace ozra::app::public_api {

namespace {

using adapters::http_server::Fields;
using adapters::http_server::RequestHead;
using adapters::http_server::Response;

// Replaces every field of that name (names compared ignoring case).
void set_field(Fields& fields, std::string_view name, std::string value) {
    // Fields is a list that can hold a name twice, so the old fields must go before the new one is
    // appended.
    std::erase_if(fields, [&](const auto& field) {
        if (field.first.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(field.first[i]) != lower(name[i])) return false;
        }
        return true;
    });
    fields.emplace_back(std::string(name), std::move(value));
}

}  // namespace

http_api::Layer public_wallet_cors(std::string hosted_origin) {
    // Both lambdas share this one string, which lives as long as either of them.
    auto hosted = std::make_shared<const std::string>(std::move(hosted_origin));
    http_api::Layer layer;
    layer.check = [hosted](const RequestHead& head) -> std::optional<Response> {
        const auto origin = head.field("origin");
        // A request without an Origin header passes, as clients other than browsers commonly send
        // none.
        if (origin && !allowed_wallet_origin(*origin, *hosted)) return Response{403, {}, {}};
        return std::nullopt;
    };
    layer.decorate = [hosted](const RequestHead& head, Response& response) {
        const auto origin = head.field("origin");
        // The refusal of `check` leaves as it is: no header at all.
        if (origin && !allowed_wallet_origin(*origin, *hosted)) return;
        if (origin) {
            set_field(response.fields, "access-control-allow-origin", std::string(*origin));
            // The answer depends on the request's Origin, so a cache must not reuse it for a page
            // of another origin.
            set_field(response.fields, "vary", "Origin");
        }
        if (head.method == "OPTIONS") {
            set_field(response.fields, "access-control-allow-methods", "GET, POST, OPTIONS");
            set_field(response.fields, "access-control-allow-headers", "content-type");
        }
    };
    return layer;
}

http_api::Layer public_read_cors() {
    http_api::Layer layer;
    // No check is set, so this layer refuses nothing.
    layer.decorate = [](const RequestHead&, Response& response) {
        set_field(response.fields, "access-control-allow-origin", "*");
    };
    return layer;
}

}  // namespace ozra::app::public_api
