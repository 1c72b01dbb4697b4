#pragma once
// The HTTP API end to end: a node over the committed fixture chain in a
// temporary directory, ui.sqlite3 projected from it, the shared state built
// as start-up builds it, and both listeners served on 127.0.0.1 port 0 by the
// real server over admitted listeners: the operator router (Host guard,
// management and read groups) and the public router. Tests fill the routers
// with the handlers under test and talk to them with HttpClient.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_network/relay_cut.hpp"
#include "adapters/http_listener/admitted_listener.hpp"
#include "app/http_api/operator_routes.hpp"
#include "app/http_api/router.hpp"
#include "app/http_api/contexts.hpp"
#include "app/runtime/runtime.hpp"
#include "support/http_api/http_client.hpp"
#include "support/http_api/http_state.hpp"
#include "support/temp_dir.hpp"

namespace ozra::test::http {

struct HttpHarnessOptions : HttpStateOptions {
    // `listener_is_loopback` picks the Host guard as the listener's address
    // would (the socket itself is always on 127.0.0.1).
    bool listener_is_loopback = true;
    std::vector<std::string> host_names;
    // A relay over a broadcast channel the harness listens on.
    bool with_relay = true;
    adapters::http_listener::ListenerTimings timings{};
    std::size_t operator_permits = adapters::http_listener::OPERATOR_PERMITS;
    std::size_t public_permits = adapters::http_listener::PUBLIC_PERMITS;
    std::size_t runtime_threads = 4;
    // Route registration, in table order.
    std::function<void(app::http_api::OperatorRoutes&)> operator_routes;
    std::function<void(app::http_api::PublicRouter&)> public_routes;
};

class HttpHarness {
public:
    explicit HttpHarness(HttpHarnessOptions options = {});
    ~HttpHarness();
    HttpHarness(const HttpHarness&) = delete;
    HttpHarness& operator=(const HttpHarness&) = delete;

    std::uint16_t operator_port() const;
    std::uint16_t public_port() const;
    // "127.0.0.1:{port}", the Host a same-origin page sends.
    std::string operator_host() const;

    // The state the routers hold (its handles are those the handlers see).
    const app::http_api::OperatorContext& state() const { return state_; }
    app::runtime::Runtime& runtime() { return *runtime_; }
    const TempDir& dir() const { return dir_; }
    const std::string& token() const { return token_; }

    // A GET with a loopback Host and nothing else.
    HttpRequest get(std::string target) const;
    // A POST of a JSON body with the credentials the mode accepts: the bearer
    // token when there is one, else a same-origin Origin.
    HttpRequest management_post(std::string target, std::string json_body) const;

    HttpClient operator_client() const { return HttpClient(operator_port()); }
    HttpClient public_client() const { return HttpClient(public_port()); }
    // One request on a fresh operator connection.
    HttpReply call(const HttpRequest& request) const;
    HttpReply call_public(const HttpRequest& request) const;

    // What the handlers published on the relay channel, in order; waits
    // until at least `count` envelopes have arrived (false after the bound).
    std::vector<adapters::consensus_network::SharedEnvelope> relayed() const;
    bool wait_relayed(std::size_t count) const;

    // Stops both servers as the shutdown does and waits until their last
    // connection ended; false when that took longer than the bound.
    bool drain();

    std::size_t free_operator_permits() const;
    std::size_t free_public_permits() const;

private:
    struct Servers;
    TempDir dir_;
    std::string token_;
    std::unique_ptr<app::runtime::Runtime> runtime_;
    app::http_api::OperatorContext state_;
    std::unique_ptr<Servers> servers_;
    bool local_browser_;
};

}  // namespace ozra::test::http
