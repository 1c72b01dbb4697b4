#pragma once
// The two origin layers of the public listener. Both sit on the matched
// paths only, so they also wrap those paths' wrong-method answers and never
// run for a path that no route serves.

#include <string>

#include "app/http_api/router.hpp"

namespace ozra::app::public_api {

// The wallet routes: a refused Origin gets 403 with an empty body before the
// body is read or the handler runs; an allowed one is echoed with
// "vary: Origin"; every OPTIONS answer names the methods and the one header
// a wallet page sends.
http_api::Layer public_wallet_cors(std::string hosted_origin);

// The statistics route: "access-control-allow-origin: *" on every answer.
http_api::Layer public_read_cors();

}  // namespace ozra::app::public_api
