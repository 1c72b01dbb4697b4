#pragma once
// The operator listener's router: the Host guard around everything, the
// management group (POST; operator access check, then a 4,096-byte body
// limit, both on the method endpoints only, so a wrong method needs no
// token) and the read group (GET; no access check).
//
// Handler modules register their routes through `management` and `read`;
// the node program calls them in the order of its route table.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_api/router.hpp"

namespace ozra::adapters::http_server {
struct ServerSettings;
}

namespace ozra::app::http_api {

inline constexpr std::size_t MANAGEMENT_BODY_LIMIT = 4096;

// The Host guard that fits the listener: loopback listeners, and any
// listener of a node whose state sets `local_browser`, admit loopback hosts
// only; other listeners admit IP literals, localhost and `host_names`.
Layer host_guard(bool listener_is_loopback, bool local_browser, const std::vector<std::string>& host_names);

// `require_operator_auth` over the state's digest and `local_browser`:
// 401, 403 or 503 with an `ApiError`, from the headers alone.
Layer require_operator_auth(const OperatorContext& state);

// The server settings of the operator listener: a request that repeats
// Origin or Authorization is refused before any check reads the first copy
// while something else could read the second.
adapters::http_server::ServerSettings operator_server_settings();

class OperatorRoutes {
public:
    OperatorRoutes(OperatorContext state, bool listener_is_loopback, const std::vector<std::string>& host_names);

    // POST `path` in the management group.
    void management(std::string_view path, Body body, Handler handler);
    // GET `path` (and HEAD) in the read group; a public read runs on the
    // public part of the operator context.
    void read(std::string_view path, Handler handler);
    void read(std::string_view path, PublicHandler handler);

    Router& router() { return router_; }
    const OperatorContext& state() const { return router_.state(); }

private:
    Router router_;
    std::shared_ptr<const Group> management_;
    std::shared_ptr<const Group> read_;
};

// Whether a listener address is loopback: IPv4 127.x.y.z or IPv6 ::1.
bool is_loopback_address(const adapters::consensus_network::IpAddress& address);

}  // namespace ozra::app::http_api
