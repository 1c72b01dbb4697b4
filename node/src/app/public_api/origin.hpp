#pragma once
// Which browser pages may call the wallet routes of the public listener: the
// hosted web wallet's origin exactly, and http pages on the loopback host with
// any port. Everything else that sends an Origin is refused before the body is
// read, so a page elsewhere can neither spend a visitor's bandwidth on our
// mempool nor read the answers.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ozra::app::public_api {

// The build's hosted web wallet origin, the CMake setting of the same name;
// the router takes it from its settings, which start-up checks with
// `check_hosted_wallet_origin`.
inline constexpr std::string_view DEFAULT_HOSTED_WALLET_ORIGIN = OZRA_HOSTED_WALLET_ORIGIN;

// "https://" and a host name of letters, digits, dots and hyphens: no port,
// no path, no trailing slash, no user part, lower case only (an Origin header
// is compared byte for byte and browsers send the host in lower case).
Status check_hosted_wallet_origin(std::string_view origin);

// The Origin header value compared byte for byte: the hosted origin, or a
// value that begins with "http://127.0.0.1:", "http://localhost:" or
// "http://[::1]:". Empty values and values with bytes outside tab and
// 0x20..0x7E are refused.
bool allowed_wallet_origin(std::string_view origin, std::string_view hosted_origin);

}  // namespace ozra::app::public_api
