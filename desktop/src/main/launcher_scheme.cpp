/*
 * Registers a request handler for the launcher scheme on a web context and marks the scheme as
 * secure. The handler looks the requested path up among the launcher's assets and answers from
 * memory with a 200 response, or with a not-found error. It takes no user data, so requests share
 * no state here.
 */
#include "main/launcher_scheme.hpp"

#include <string>

#include "core/bridge_policy.hpp"
#include "core/launcher_assets.hpp"

namespace ozra::desktop::gtk {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The address must carry the launcher's prefix and have a path before the lookup runs; a
    // failure of either gives the same error as an unknown file.
    const auto asset = uri.starts_with(LAUNCHER_PREFIX) && path ? launcher_asset(path) : std::nullopt;
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such launcher file");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // With a null destroy function the stream neither copies nor frees these bytes, so they must
    // stay valid until WebKit has read them, which can be after this function returns.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    const std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string csp(LAUNCHER_CSP);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The headers replace what the response knew, its type included.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The response takes ownership of the headers, so they are not released below, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_launcher_scheme(WebKitWebContext* context) {
    const std::string scheme(LAUNCHER_SCHEME);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace ozra::desktop::gtk
