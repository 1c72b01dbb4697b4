/*
 * Serves a web page and its two scripts from text compiled into the program, so no file is read at
 * run time. add_asset_routes ties each path to a coroutine that ignores the request and returns a
 * freshly built response. Both scripts share one set of headers, while the page alone carries the
 * security policy.
 */
#include "app/web_assets/asset_routes.hpp"

#include <string>

#include "app/web_assets/embedded.hpp"

namespace ozra::app::web_assets {

namespace {

constexpr std::string_view JAVASCRIPT = "text/javascript; charset=utf-8";

http_api::Response script(std::string_view body) {
    http_api::Response response;
    // With no-cache a browser may keep the script but must revalidate it before reuse.
    response.fields = {{"content-type", std::string(JAVASCRIPT)},
                       {"x-content-type-options", "nosniff"},
                       {"cache-control", "no-cache"}};
    response.static_body = body;
    return response;
}

}  // namespace

std::string_view content_security_policy() {
    // Alpine.js by default evaluates its attribute expressions through the Function constructor,
    // hence 'unsafe-eval'; inline scripts stay blocked. OZRA_RELEASE_ORIGIN must expand to a
    // string literal, since it is joined to its neighbours at compile time.
    static constexpr std::string_view POLICY =
        "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'unsafe-inline'; "
        "connect-src 'self' " OZRA_RELEASE_ORIGIN "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
    return POLICY;
}

http_api::Response index() {
    http_api::Response response;
    response.fields = {{"content-type", "text/html; charset=utf-8"},
                       {"content-security-policy", std::string(content_security_policy())},
                       {"referrer-policy", "no-referrer"},
                       {"x-content-type-options", "nosniff"}};
    response.static_body = page_html();
    return response;
}

http_api::Response ozra_ui_javascript() { return script(ui_script()); }

http_api::Response alpine_javascript() { return script(alpine_script()); }

void add_asset_routes(http_api::OperatorRoutes& routes) {
    routes.read("/", [](http_api::Request) -> boost::asio::awaitable<http_api::Response> { co_return index(); });
    routes.read("/assets/ozra-ui.js", [](http_api::Request) -> boost::asio::awaitable<http_api::Response> {
        co_return ozra_ui_javascript();
    });
    routes.read("/assets/alpine.min.js", [](http_api::Request) -> boost::asio::awaitable<http_api::Response> {
        co_return alpine_javascript();
    });
}

}  // namespace ozra::app::web_assets
