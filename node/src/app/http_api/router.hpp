#pragma once
// The routers of the node's two listeners over the generic route table (see
// basic_router.hpp): `Router`, `Request` and `Handler` work on the operator
// listener's context, the `Public` ones on the public wallet listener's.

#include "app/http_api/basic_router.hpp"
#include "app/http_api/contexts.hpp"

namespace ozra::app::http_api {

using Request = BasicRequest<OperatorContext>;
using Handler = BasicHandler<OperatorContext>;
using Router = BasicRouter<OperatorContext>;

using PublicRequest = BasicRequest<PublicContext>;
using PublicHandler = BasicHandler<PublicContext>;
using PublicRouter = BasicRouter<PublicContext>;

}  // namespace ozra::app::http_api
