/*
 * Replays fixture blocks into a fresh node, projects the UI store from the resulting chain, and
 * wraps the node with wallet, pool and access settings into one context. The steps depend on each
 * other: the network must be selected before the chain store opens, and the blocks must be in
 * before the projection is made. Failures are thrown as exceptions carrying the error's text, so a
 * caller never receives a partly built state.
 */
#include "support/http_api/http_state.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/operator_access/operator_token.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::test::http {

namespace http_api = app::http_api;
namespace cn = app::consensus_node::test;

namespace {

app::node_tasks::SharedNode open_fixture_node(const TempDir& dir, const HttpStateOptions& options) {
    const auto& fixture = cn::fixture();  // selects the fixture's network
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = app::consensus_node::Node::open(std::move(*store));
    if (!node) throw std::runtime_error(node.error().chain());
    if (options.all_fixture_blocks) {
        // Single results are ignored because some of these blocks are meant to be refused; the
        // check of the final tip decides whether the replay worked.
        for (const auto& block : fixture.blocks) (void)node->submit_block(block, cn::NO_CLOCK);
        if (node->tip_state().block_hash != fixture.side_tip) throw std::runtime_error("the side branch is not active");
    } else {
        const std::uint64_t height = options.chain_height;
        // Here each block has to be accepted, and the first refusal throws. Height 0 stands for
        // the fixture's full main length, so a chain without submitted blocks can't be asked for.
        for (const auto& block : cn::main_up_to(height == 0 ? fixture.main_length : height)) {
            auto moved = node->submit_block(block, cn::NO_CLOCK);
            if (!moved) throw std::runtime_error(moved.error().chain());
        }
    }
    auto projected = adapters::consensus_ui_store::open_ui_store(dir / "ui.sqlite3", node->chain());
    if (!projected) throw std::runtime_error(projected.error().chain());
    // The node moves into its mutex last, since the projection above still reads its chain
    // directly.
    return std::make_shared<app::node_tasks::NodeMutex>(std::move(*node));
}

}  // namespace

http_api::OperatorContext fixture_http_state(const TempDir& dir, const HttpStateOptions& options) {
    http_api::OperatorContext state;
    state.node_instance_id = "0123456789abcdef0123456789abcdef";
    // An override changes only the path in the state; the projection in the directory is made
    // either way.
    state.ui_store_path = options.ui_store_path.value_or(dir / "ui.sqlite3");
    state.p2p_preference_path = dir / "p2p.json";
    state.p2p_runtime_address = *adapters::consensus_network::IpSocketAddress::parse("127.0.0.1:19444");
    state.node = open_fixture_node(dir, options);
    auto wallet = std::make_shared<const app::wallet_commands::Wallet>(
        app::wallet_commands::SigningKey(app::wallet_commands::Seed(cn::keys().miner.seed().data())));
    app::wallet_commands::WalletRecord record;
    record.wallet_path = dir / "wallet.json";
    record.public_key = wallet->root_key().public_key();
    // The public key is recorded in both cases, so a locked wallet differs only in having no
    // signing wallet attached.
    if (options.wallet_unlocked) record.unlocked = wallet;
    state.wallet_state = std::make_shared<app::wallet_commands::WalletState>(std::move(record));
    state.p2p_preference = std::make_shared<http_api::P2pPreferenceCell>();
    state.pool = app::stratum_pool::PoolHandle(adapters::consensus_local_state::default_pool_preference(),
                                               dir / "pool.json");
    // The state gets just the digest. A caller that wants to authenticate must keep the token
    // itself, as the harness does for its bearer header.
    if (options.operator_token) {
        auto digest = adapters::operator_access::operator_token_hash(*options.operator_token);
        if (!digest) throw std::invalid_argument(digest.error().chain());
        state.operator_token_digest = *digest;
    }
    state.local_browser = options.local_browser;
    return state;
}

}  // namespace ozra::test::http
