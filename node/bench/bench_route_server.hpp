#pragma once
// A router served by the real HTTP server on loopback, over the state of a
// node that holds the committed fixture chain with its screen data projected.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/http_listener/admitted_listener.hpp"
#include "adapters/http_server/server.hpp"
#include "app/consensus_node/node.hpp"
#include "app/http_api/contexts.hpp"
#include "app/runtime/runtime.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::bench {

// A fixture chain (the short one unless given) in `dir`/chain.sqlite3 and its
// projection in `dir`/ui.sqlite3. Refused blocks of the fixture stay refused.
inline app::http_api::OperatorContext fixture_state(const std::filesystem::path& dir,
                                                    const testing::ChainFixture& fixture = testing::chain_fixture()) {
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    auto node = app::consensus_node::Node::open(std::move(*store));
    for (const auto& block : fixture.blocks) (void)node->submit_block(block, std::numeric_limits<std::uint64_t>::max());
    (void)adapters::consensus_ui_store::open_ui_store(dir / "ui.sqlite3", node->chain());
    app::http_api::OperatorContext state;
    state.node = std::make_shared<app::node_tasks::NodeMutex>(std::move(*node));
    state.ui_store_path = dir / "ui.sqlite3";
    return state;
}

class RouteServer {
public:
    explicit RouteServer(adapters::http_server::Dispatcher dispatcher) {
        runtime_ = std::make_unique<app::runtime::Runtime>(4, 8);
        listener_ = std::make_unique<adapters::http_listener::AdmittedListener>(
            boost::asio::ip::tcp::acceptor(runtime_->executor(), {boost::asio::ip::address_v4::loopback(), 0}), 256);
        server_ = std::make_unique<adapters::http_server::HttpServer>(*listener_, std::move(dispatcher));
        task_ = runtime_->spawn(server_->run());
        port_ = listener_->local_endpoint().port();
    }
    ~RouteServer() {
        server_->drain();
        runtime_->block_on([](app::runtime::TaskHandle t) -> boost::asio::awaitable<void> { co_await t.join(); }(task_));
        server_.reset();
        listener_.reset();
        runtime_.reset();
    }
    RouteServer(const RouteServer&) = delete;
    RouteServer& operator=(const RouteServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<app::runtime::Runtime> runtime_;
    std::unique_ptr<adapters::http_listener::AdmittedListener> listener_;
    std::unique_ptr<adapters::http_server::HttpServer> server_;
    app::runtime::TaskHandle task_;
    std::uint16_t port_ = 0;
};

}  // namespace ozra::bench
