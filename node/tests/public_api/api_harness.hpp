#pragma once
// The shared HTTP harness with every fixture block submitted, the public
// wallet router on its public listener and the explorer routes beside the
// operator's own reads, plus the calls these tests make: one request on a
// fresh connection, with or without an Origin.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/http_api/http_harness.hpp"

namespace ozra::app::public_api::test {

inline constexpr std::string_view HOSTED = "https://wallet.example.org";

struct HttpAnswer : ozra::test::http::HttpReply {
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
    // `ui_store` replaces the projected ui.sqlite3 behind the handlers;
    // `main_height` submits the fixture's main chain up to that height only.
    explicit ApiHarness(std::optional<std::filesystem::path> ui_store = std::nullopt,
                        std::optional<std::uint64_t> main_height = std::nullopt);

    std::uint16_t public_port() const { return http_.public_port(); }
    std::uint16_t operator_port() const { return http_.operator_port(); }
    const node_tasks::SharedNode& node() const { return http_.state().node; }
    const std::filesystem::path& ui_store_path() const { return http_.state().ui_store_path; }
    runtime::Runtime& runtime() { return http_.runtime(); }

    HttpAnswer call(std::uint16_t port, const HttpCall& call) const;
    HttpAnswer get_public(std::string target, std::optional<std::string> origin = std::nullopt) const {
        return call(public_port(), HttpCall{"GET", std::move(target), std::move(origin), {}, {}});
    }
    HttpAnswer post_public(std::string target, std::string body, std::optional<std::string> origin = std::nullopt) const {
        return call(public_port(), HttpCall{"POST", std::move(target), std::move(origin), "application/json", std::move(body)});
    }
    HttpAnswer get_operator(std::string target) const {
        return call(operator_port(), HttpCall{"GET", std::move(target), {}, {}, {}});
    }

private:
    ozra::test::http::HttpHarness http_;
};

}  // namespace ozra::app::public_api::test
