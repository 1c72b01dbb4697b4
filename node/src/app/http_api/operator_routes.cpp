/*
 * Assembles the operator listener's routes and the checks that stand in front of them. The
 * constructor hangs a Host check on the router as a listener layer and fills two shared groups;
 * each registration afterwards only binds a path and handler to one of those groups. A check is a
 * function from the request head to an optional response: nothing lets the request go on, a
 * response is the refusal. The checks copy or share what they need when built, so none of them
 * refers back to the context it came from.
 */
#include "app/http_api/operator_routes.hpp"

#include <algorithm>

#include "adapters/operator_access/access.hpp"
#include "adapters/http_server/server.hpp"
#include "adapters/operator_access/host_rules.hpp"
#include "app/http_api/api_error.hpp"

namespace ozra::app::http_api {

namespace access = adapters::operator_access;

namespace {

std::optional<std::string_view> host_of(const RequestHead& head) {
    return access::request_host(head.field("host"), head.target);
}

Response forbidden() {
    Response response;
    response.status = 403;
    return response;
}

}  // namespace

Layer host_guard(bool listener_is_loopback, bool local_browser, const std::vector<std::string>& host_names) {
    Layer layer;
    if (listener_is_loopback || local_browser) {
        layer.check = [](const RequestHead& head) -> std::optional<Response> {
            if (access::loopback_host_admits(host_of(head))) return std::nullopt;
            return forbidden();
        };
    } else {
        // Held by shared pointer, so copies of the check share one list instead of copying the
        // names.
        auto allow_list = std::make_shared<access::HostAllowList>(host_names);
        layer.check = [allow_list](const RequestHead& head) -> std::optional<Response> {
            if (allow_list->admits(host_of(head))) return std::nullopt;
            return forbidden();
        };
    }
    return layer;
}

Layer require_operator_auth(const OperatorContext& state) {
    Layer layer;
    // Digest and flag are captured by value. A missing digest is passed on as it is, and authorize
    // decides the answer.
    layer.check = [digest = state.operator_token_digest,
                   local_browser = state.local_browser](const RequestHead& head) -> std::optional<Response> {
        access::AccessHeaders headers{head.field("origin"), head.field("host"), head.field("authorization")};
        auto refusal = access::authorize(digest, local_browser, headers);
        if (!refusal) return std::nullopt;
        return api_error(refusal->status, std::string(refusal->message)).response();
    };
    return layer;
}

adapters::http_server::ServerSettings operator_server_settings() {
    adapters::http_server::ServerSettings settings;
    settings.single_fields = {"origin", "authorization"};
    return settings;
}

OperatorRoutes::OperatorRoutes(OperatorContext state, bool listener_is_loopback,
                               const std::vector<std::string>& host_names)
    : router_(state.clone()) {
    router_.add_listener_layer(host_guard(listener_is_loopback, state.local_browser, host_names));
    auto management = std::make_shared<Group>();
    // The group is filled before it becomes a pointer to const, since every management route
    // shares it.
    management->layers.push_back(require_operator_auth(state));
    management->body_limit = MANAGEMENT_BODY_LIMIT;
    management_ = std::move(management);
    read_ = std::make_shared<Group>();
}

void OperatorRoutes::management(std::string_view path, Body body, Handler handler) {
    router_.add(Method::post, path, management_, body, std::move(handler));
}

void OperatorRoutes::read(std::string_view path, Handler handler) {
    router_.add(Method::get, path, read_, Body::none, std::move(handler));
}

void OperatorRoutes::read(std::string_view path, PublicHandler handler) {
    // Wraps the handler so that it takes the operator context, then registers it through the
    // overload above.
    read(path, narrowed<OperatorContext>(std::move(handler)));
}

bool is_loopback_address(const adapters::consensus_network::IpAddress& address) {
    if (!address.v6) return address.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.bytes == LOOPBACK;
}

}  // namespace ozra::app::http_api
