#pragma once
// The three GET routes of the web page on the operator listener. They sit in
// the read group, so the listener's Host guard answers for them first.

#include <string_view>

#include "app/http_api/operator_routes.hpp"

namespace ozra::app::web_assets {

// The page's content-security policy: its own origin, plus the release host
// for the release check.
std::string_view content_security_policy();

http_api::Response index();
http_api::Response ozra_ui_javascript();
http_api::Response alpine_javascript();

// "/", "/assets/ozra-ui.js" and "/assets/alpine.min.js", in that order.
void add_asset_routes(http_api::OperatorRoutes& routes);

}  // namespace ozra::app::web_assets
