/*
 * Fills a PreparedNode step by step: the network and the directory lock come first, then settings,
 * stores and wallet, and last the node with its screen data, mempool and peers. Database opening,
 * wallet reading and mempool loading go through run_blocking, and the coroutine resumes with their
 * outcome. A fatal error returns at once and destroys the partly filled PreparedNode, which also
 * closes the lock. An unusable P2P preference, a failed unlock or an unreadable saved mempool only
 * prints a line.
 */
#include "main/startup.hpp"

#include "adapters/consensus_local_state/atomic_file.hpp"
#include "adapters/consensus_local_state/instance_id.hpp"
#include "adapters/consensus_local_state/mempool_file.hpp"
#include "adapters/consensus_network/saved_peers.hpp"
#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_wallet_store/wallet_file.hpp"
#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "adapters/http_listener/open_file_limit.hpp"
#include "app/consensus_node/mempool_snapshot.hpp"
#include "app/runtime/blocking.hpp"
#include "base/line_writer.hpp"
#include "legacy_data/archive.hpp"
#include "main/data_dir.hpp"
#include "main/environment.hpp"

namespace ozra::main {

namespace local_state = adapters::consensus_local_state;
namespace wallet_store = adapters::consensus_wallet_store;
using adapters::consensus_network::PeerAddress;
using app::consensus_node::Node;
using app::runtime::run_blocking;

IpSocketAddress p2p_listen_address(const std::optional<IpSocketAddress>& option,
                                   const local_state::P2pPreference& preference) {
    if (option) return *option;
    IpSocketAddress listen;
    listen.port = preference.bind_port;
    if (!preference.public_enabled) listen.ip.bytes[0] = 127, listen.ip.bytes[3] = 1;
    return listen;
}

std::optional<PeerAddress> advertised_address(const IpSocketAddress& listen,
                                               const local_state::P2pPreference& preference) {
    // Tested before the preference is looked at, so a saved public address is not announced while
    // the listener is on loopback.
    if (is_loopback(listen)) return std::nullopt;
    const std::string text = preference.public_address ? *preference.public_address
                                                       : "0.0.0.0:" + std::to_string(listen.port);
    auto parsed = PeerAddress::from_str(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

namespace {

// Has three valid states: both members empty when there is no wallet file, only the key when the
// wallet stays locked, and both set once it is unlocked.
struct WalletReading {
    std::shared_ptr<const app::wallet_commands::Wallet> wallet;
    std::optional<Hash32> public_key;
};

boost::asio::awaitable<Outcome<WalletReading>> read_wallet(std::filesystem::path path,
                                                           std::optional<std::string> password) {
    WalletReading out;
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    if (!exists) co_return out;
    if (password) {
        // The job captures copies of the path and password, so it does not depend on this
        // coroutine's parameters while it runs.
        auto job = [path, password] { return wallet_store::load(path, *password); };
        auto unlocked = co_await run_blocking(std::move(job));
        if (unlocked) {
            // The key is taken before the next line moves the wallet out of the outcome.
            out.public_key = unlocked->public_key();
            out.wallet = std::make_shared<const app::wallet_commands::Wallet>(std::move(*unlocked));
            co_return out;
        }
        print_error_line("wallet remains locked: " + unlocked.error().message());
    }
    // Reached without a password or after a failed unlock: the public key is read from the file
    // without one. A failure here is returned and ends start-up, unlike the failed unlock.
    auto job = [path] { return wallet_store::public_key(path); };
    auto stored = co_await run_blocking(std::move(job));
    if (!stored) co_return Unexpected{std::move(stored).error()};
    out.public_key = *stored;
    co_return out;
}

// Opens ui.sqlite3 under the node mutex and takes the tip it was filled to, so
// that the store and the projection task's starting point agree.
boost::asio::awaitable<Status> open_screen_data(PreparedNode& prepared) {
    auto guard = co_await prepared.node->lock();
    const Node* node = &*guard;
    // The guard stays held across the await below, which is what makes the raw node pointer usable
    // inside the job. The captured owner keeps the node's memory alive for as long as the job
    // exists.
    auto job = [owner = prepared.node, node, path = prepared.data_dir() / "ui.sqlite3"] {
        return adapters::consensus_ui_store::open_ui_store_rebuilding_damaged(path, node->chain());
    };
    auto opened = co_await run_blocking(std::move(job));
    if (!opened) co_return Unexpected{std::move(opened).error()};
    prepared.ui_store.emplace(std::move(*opened));
    // Read before the guard is released, so no block can move the tip between filling the store
    // and recording it.
    prepared.projected_tip = guard->tip_state().block_hash;
    co_return Status{};
}

// The file is loaded before the node mutex is taken, so the lock covers only the merge into the
// node. It returns no status: a mempool that cannot be loaded costs its entries, not the start.
boost::asio::awaitable<void> restore_saved_mempool(PreparedNode& prepared) {
    auto job = [path = prepared.data_dir() / "mempool.json"] { return local_state::load_mempool(path); };
    auto loaded = co_await run_blocking(std::move(job));
    if (!loaded) {
        print_error_line("saved mempool ignored: " + loaded.error().chain());
        co_return;
    }
    if (loaded->transactions.empty() && loaded->tickets.empty() && loaded->candidates.empty()) co_return;
    app::consensus_node::RestoredMempool restored;
    {
        // The inner scope releases the mutex before the result line is printed.
        auto guard = co_await prepared.node->lock();
        restored = app::consensus_node::restore_snapshot(*guard, std::move(*loaded));
    }
    if (auto line = app::consensus_node::restore_line(restored)) print_line(*line);
}

}  // namespace

boost::asio::awaitable<Outcome<PreparedNode>> prepare_node(NodeOptions options, EnvLookup env) {
    // Must come first: the fallback P2P preference further down takes its port from the chosen
    // network's parameters.
    if (auto selected = consensus::select_network(options.network); !selected) {
        co_return Unexpected{std::move(selected).error()};
    }
    adapters::http_listener::raise_open_file_limit();

    PreparedNode prepared;
    prepared.options = std::move(options);
    const std::filesystem::path data_dir = prepared.data_dir();
    if (auto created = create_data_dir(data_dir); !created) co_return Unexpected{std::move(created).error()};
    // Taken before the first change to files inside the directory. The clean-up and archive steps
    // below move or remove files that another running node could be using.
    auto lock = lock_data_dir(data_dir);
    if (!lock) co_return Unexpected{std::move(lock).error()};
    prepared.lock = std::move(*lock);
    local_state::remove_leftover_temporaries({data_dir / "p2p.json", data_dir / "mining.json", data_dir / "pool.json",
                                              data_dir / "mempool.json", data_dir / "peers.json",
                                              data_dir / "instance-id"});

    // Runs before the chain store, wallet and screen data are opened, so no file is moved while
    // this start-up has it open.
    auto moved = legacy_data::archive(data_dir);
    if (!moved) co_return Unexpected{std::move(moved).error()};
    for (const auto& [from, to] : *moved) print_error_line("legacy data: moved " + from.string() + " to " + to.string());

    auto preference = local_state::load_p2p(data_dir);
    if (preference) {
        prepared.p2p_preference = *preference;
    } else {
        print_error_line("saved P2P preference ignored: " + preference.error().chain());
        prepared.p2p_preference = local_state::P2pPreference{false, consensus::chain_params().p2p_port, std::nullopt};
    }
    // The listen address has to be settled before the advertisement, which is derived from it, and
    // before the port check further down.
    prepared.p2p_listen = p2p_listen_address(prepared.options.p2p, prepared.p2p_preference);
    prepared.advertisement = adapters::consensus_network::P2pAdvertisement(
        advertised_address(prepared.p2p_listen, prepared.p2p_preference));

    auto open_store = [path = data_dir / "chain.sqlite3"] {
        return adapters::consensus_store::ConsensusChainStore::open(path);
    };
    auto store = co_await run_blocking(std::move(open_store));
    if (!store) co_return Unexpected{std::move(store).error()};

    auto instance_id = local_state::load_or_create_instance_id(data_dir);
    if (!instance_id) co_return Unexpected{std::move(instance_id).error()};
    prepared.instance_id = std::move(*instance_id);

    // There are two layers here: a failed outcome ends start-up, while a successful one holding an
    // empty optional means no password, and the wallet is then read as locked.
    auto password = read_wallet_password(env);
    if (!password) co_return Unexpected{std::move(password).error()};
    prepared.wallet_path = data_dir / "wallet.json";
    auto wallet = co_await read_wallet(prepared.wallet_path, std::move(*password));
    if (!wallet) co_return Unexpected{std::move(wallet).error()};
    prepared.wallet = std::move(wallet->wallet);
    prepared.wallet_public_key = wallet->public_key;

    auto digest = read_operator_token(env, prepared.options.http);
    if (!digest) co_return Unexpected{std::move(digest).error()};
    prepared.operator_token_digest = *digest;
    const bool insecure = read_insecure_switch(env);
    if (insecure) print_error_line(INSECURE_OPERATOR_WARNING);
    prepared.local_browser = local_browser(prepared.options.http, insecure);

    // Placed here and not with the command line because it needs the final P2P address, whose port
    // may come from the saved preference.
    if (auto ports = check_wallet_endpoint_ports(prepared.options.wallet_endpoint, prepared.options.http,
                                                 prepared.p2p_listen);
        !ports) {
        co_return Unexpected{std::move(ports).error()};
    }

    // The store is moved into the job and from there into the node, which needs a mutable lambda
    // because captures are otherwise const. The job can therefore run only once.
    auto open_node = [store = std::move(*store)]() mutable { return Node::open(std::move(store)); };
    auto node = co_await run_blocking(std::move(open_node));
    if (!node) co_return Unexpected{std::move(node).error()};
    // The node goes behind its mutex before the next two steps, since both lock it through
    // prepared.node.
    prepared.node = std::make_shared<app::node_tasks::NodeMutex>(std::move(*node));

    if (auto opened = co_await open_screen_data(prepared); !opened) co_return Unexpected{std::move(opened).error()};
    co_await restore_saved_mempool(prepared);

    // Hands the bootstrap peers from the options to the saved peer file. A failure here still ends
    // start-up, although the node is already open.
    if (auto seeded = adapters::consensus_network::seed_added_peers(data_dir / "peers.json",
                                                                    prepared.options.bootstrap_peers);
        !seeded) {
        co_return Unexpected{std::move(seeded).error()};
    }
    co_return prepared;
}

}  // namespace ozra::main
