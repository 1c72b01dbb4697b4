#include "main/routes.hpp"

namespace ozra::main {

namespace {

adapters::http_server::Dispatcher not_found() {
    return [](const adapters::http_server::RequestHead&) -> boost::asio::awaitable<adapters::http_server::Route> {
        co_return adapters::http_server::Response{404, {}, {}, false};
    };
}

}  // namespace

adapters::http_server::Dispatcher operator_dispatcher(const PreparedNode&) { return not_found(); }
adapters::http_server::Dispatcher public_dispatcher(const PreparedNode&) { return not_found(); }

}  // namespace ozra::main
