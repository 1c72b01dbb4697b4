#include "api_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/http_listener/admitted_listener.hpp"
#include "adapters/http_server/server.hpp"
#include "app/http_api/operator_routes.hpp"
#include "app/public_api/routes.hpp"
#include "support/chain_fixture.hpp"
#include "support/raw_socket.hpp"

namespace ozra::app::public_api::test {

namespace asio = boost::asio;
using adapters::http_listener::AdmittedListener;
using adapters::http_server::HttpServer;

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

struct ApiHarness::Servers {
    AdmittedListener public_listener;
    AdmittedListener operator_listener;
    HttpServer public_server;
    HttpServer operator_server;
    runtime::TaskHandle public_task;
    runtime::TaskHandle operator_task;

    Servers(runtime::Runtime& runtime, http_api::Router public_router, http_api::Router operator_router)
        : public_listener(asio::ip::tcp::acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0}), 256),
          operator_listener(asio::ip::tcp::acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0}), 128),
          public_server(public_listener, public_router.dispatcher()),
          operator_server(operator_listener, operator_router.dispatcher()) {
        public_task = runtime.spawn(public_server.run());
        operator_task = runtime.spawn(operator_server.run());
    }
};

ApiHarness::ApiHarness(std::optional<std::filesystem::path> ui_store) {
    const auto& fixture = testing::chain_fixture();
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir_ / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = consensus_node::Node::open(std::move(*store));
    if (!node) throw std::runtime_error(node.error().chain());
    for (const auto& block : fixture.blocks) (void)node->submit_block(block, std::numeric_limits<std::uint64_t>::max());
    if (node->tip_state().block_hash != fixture.side_tip) throw std::runtime_error("the side branch is not active");
    auto ui = adapters::consensus_ui_store::open_ui_store(dir_ / "ui.sqlite3", node->chain());
    if (!ui) throw std::runtime_error(ui.error().chain());

    state_.node = std::make_shared<node_tasks::NodeMutex>(std::move(*node));
    state_.ui_store_path = ui_store ? *ui_store : dir_ / "ui.sqlite3";
    runtime_ = std::make_unique<runtime::Runtime>(2, 8);

    http_api::OperatorRoutes operator_routes(state_.clone(), true, {});
    add_explorer_routes(operator_routes);
    servers_ = std::make_unique<Servers>(*runtime_, public_wallet_router(state_.clone(), {std::string(HOSTED)}),
                                         std::move(operator_routes.router()));
    public_port_ = servers_->public_listener.local_endpoint().port();
    operator_port_ = servers_->operator_listener.local_endpoint().port();
}

ApiHarness::~ApiHarness() {
    servers_->public_server.drain();
    servers_->operator_server.drain();
    runtime_->block_on([](Servers& servers) -> boost::asio::awaitable<void> {
        co_await servers.public_task.join();
        co_await servers.operator_task.join();
    }(*servers_));
    servers_.reset();
    runtime_.reset();
}

HttpAnswer ApiHarness::call(std::uint16_t port, const HttpCall& call) const {
    std::string request = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (call.origin) request += "Origin: " + *call.origin + "\r\n";
    if (call.content_type) request += "Content-Type: " + *call.content_type + "\r\n";
    if (call.body) request += "Content-Length: " + std::to_string(call.body->size()) + "\r\n";
    request += "\r\n";
    if (call.body) request += *call.body;
    ozra::test::RawSocket socket(port);
    socket.send(request);
    const auto received = socket.read_until_closed();
    if (received.timed_out) throw std::runtime_error("no answer to " + call.method + " " + call.target);
    const std::string& bytes = received.bytes;
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no head in the answer to " + call.target);
    HttpAnswer answer;
    answer.status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
    std::size_t line = bytes.find("\r\n") + 2;
    while (line < head_end) {
        const std::size_t end = bytes.find("\r\n", line);
        const std::string field = bytes.substr(line, end - line);
        const std::size_t colon = field.find(':');
        std::string name = field.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        answer.headers.emplace_back(std::move(name), std::move(value));
        line = end + 2;
    }
    answer.body = bytes.substr(head_end + 4);
    return answer;
}

}  // namespace ozra::app::public_api::test
