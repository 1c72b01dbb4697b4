#pragma once
// The node over the committed fixture chain in a temporary directory, with
// ui.sqlite3 projected from it, and both listeners served on 127.0.0.1 port 0:
// the operator router with the explorer routes, and the public wallet router.
// A raw-socket HTTP/1.1 client sends each request on its own connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/http_api/state.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::public_api::test {

inline constexpr std::string_view HOSTED = "https://wallet.example.org";

struct HttpAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct HttpCall {
    std::string method = "GET";
    std::string target;
    std::optional<std::string> origin;
    std::optional<std::string> content_type;
    std::optional<std::string> body;
};

class ApiHarness {
public:
    // Every fixture block submitted (the invalid branch refused), so the side
    // branch is active and main heights 26 to 30 stay indexed off it.
    // `ui_store` replaces the projected ui.sqlite3 behind the handlers.
    explicit ApiHarness(std::optional<std::filesystem::path> ui_store = std::nullopt);
    ~ApiHarness();

    std::uint16_t public_port() const { return public_port_; }
    std::uint16_t operator_port() const { return operator_port_; }
    const node_tasks::SharedNode& node() const { return state_.node; }
    const std::filesystem::path& ui_store_path() const { return state_.ui_store_path; }
    runtime::Runtime& runtime() { return *runtime_; }

    HttpAnswer call(std::uint16_t port, const HttpCall& call) const;
    HttpAnswer get_public(std::string target, std::optional<std::string> origin = std::nullopt) const {
        return call(public_port_, HttpCall{"GET", std::move(target), std::move(origin), {}, {}});
    }
    HttpAnswer post_public(std::string target, std::string body, std::optional<std::string> origin = std::nullopt) const {
        return call(public_port_, HttpCall{"POST", std::move(target), std::move(origin), "application/json", std::move(body)});
    }
    HttpAnswer get_operator(std::string target) const {
        return call(operator_port_, HttpCall{"GET", std::move(target), {}, {}, {}});
    }

private:
    struct Servers;
    ozra::test::TempDir dir_;
    http_api::ConsensusHttpState state_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::unique_ptr<Servers> servers_;
    std::uint16_t public_port_ = 0;
    std::uint16_t operator_port_ = 0;
};

}  // namespace ozra::app::public_api::test
