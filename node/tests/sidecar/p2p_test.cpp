// Two real ozra-sidecar processes on loopback: one over the committed fixture
// chain, one from genesis dialling it; the P2P listener's own start-up
// failure; a node killed while it takes blocks; and a node syncing the
// 1,200-block chain of the benchmark data, killed with SIGKILL at heights its
// status route reports and started again each time.

#include <signal.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "adapters/consensus_local_state/mempool_file.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "adapters/consensus_wallet_store/wallet_file.hpp"
#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "sidecar/node_dir.hpp"
#include "sidecar/sidecar_process.hpp"
#include "support/raw_socket.hpp"
#include "support/reserved_port.hpp"

namespace ozra::test {
namespace {

namespace fs = std::filesystem;
namespace cn = app::consensus_node::test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct StoredTip {
    std::uint64_t height = 0;
    Hash32 hash{};
};

// The tip row of chain.sqlite3, read-only beside the running node; none
// before the node saved anything.
std::optional<StoredTip> stored_tip(const fs::path& data_dir) {
    auto db = adapters::sqlite::Connection::open_read_only((data_dir / "chain.sqlite3").string());
    if (!db) return std::nullopt;
    auto statement = db->prepare("SELECT height, tip_hash FROM consensus_chain_metadata WHERE id = 1");
    if (!statement) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    StoredTip tip;
    auto height = statement->column_u64(0);
    auto hash = statement->column_blob_copy(1);
    if (!height || !hash || hash->size() != 32) return std::nullopt;
    tip.height = *height;
    std::copy(hash->begin(), hash->end(), tip.hash.begin());
    return tip;
}

// Polls the stored tip until `done` accepts it; the pause between looks is
// short against the bound and only paces the reads.
std::optional<StoredTip> wait_for_tip(const fs::path& data_dir, const std::function<bool(const StoredTip&)>& done,
                                      milliseconds bound = milliseconds(120'000)) {
    const auto deadline = steady_clock::now() + bound;
    std::optional<StoredTip> last;
    while (steady_clock::now() < deadline) {
        last = stored_tip(data_dir);
        if (last && done(*last)) return last;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return std::nullopt;
}

TEST(SidecarP2p, ListenerPortTakenEndsStartUpBeforeAnyHttpListener) {
    NodeDir first_dir;
    SidecarProcess first(first_dir.args(), first_dir.env());
    const auto banner = first.wait_for_banner();
    EXPECT_NE(banner.p2p_port, 0);
    EXPECT_EQ(banner.lines[3], "P2P listener: 127.0.0.1:" + std::to_string(banner.p2p_port));

    NodeDir dir;
    const std::string taken = "127.0.0.1:" + std::to_string(banner.p2p_port);
    const ReservedPort reserved;
    const std::uint16_t http_port = reserved.port();
    SidecarProcess second(dir.args({"--p2p", taken, "--http", "127.0.0.1:" + std::to_string(http_port)}), dir.env());
    const ExitStatus status = second.wait_exit();
    EXPECT_EQ(status.code, 1);
    ASSERT_GE(second.err_lines().size(), 4u) << joined(second.err_lines());
    EXPECT_EQ(second.err_lines()[0], "Error: binding P2P listener on " + taken);
    EXPECT_TRUE(second.err_lines()[3].starts_with("    Address already in use")) << second.err_lines()[3];
    EXPECT_TRUE(second.out_lines().empty()) << joined(second.out_lines());
    // No HTTP listener was bound: its port is still free to take.
    EXPECT_THROW(RawSocket probe(http_port), std::runtime_error);
    stop_cleanly(first);
}

TEST(SidecarP2p, NodeFromGenesisSyncsTheFixtureChainFromAPeer) {
    NodeDir source_dir;
    store_fixture_chain(source_dir.data_dir());
    const auto& fixture = cn::fixture();
    SidecarProcess source(source_dir.args(), source_dir.env());
    const auto source_banner = source.wait_for_banner();
    std::cout << "start to banner over the fixture chain: "
              << std::chrono::duration_cast<milliseconds>(source_banner.elapsed).count() << " ms\n";

    NodeDir dir;
    SidecarProcess node(dir.args({"--peer", "127.0.0.1:" + std::to_string(source_banner.p2p_port)}), dir.env());
    const auto banner = node.wait_for_banner();
    std::cout << "start to banner on a fresh directory: "
              << std::chrono::duration_cast<milliseconds>(banner.elapsed).count() << " ms\n";
    const auto tip = wait_for_tip(dir.data_dir(), [&](const StoredTip& t) { return t.hash == fixture.main_tip; });
    ASSERT_TRUE(tip) << "the fixture tip never reached the new node\n" << joined(node.err_lines());
    EXPECT_EQ(tip->height, fixture.main_length);

    stop_cleanly(node);
    stop_cleanly(source);
    EXPECT_TRUE(node.err_lines().empty()) << joined(node.err_lines());
    // The peer it dialled from the command line is not saved as the operator's.
    EXPECT_TRUE(!fs::exists(dir / "peers.json") || read_file(dir / "peers.json") == "[]")
        << read_file(dir / "peers.json");
}

TEST(SidecarP2p, KilledWhileTakingBlocksRestartsConsistent) {
    NodeDir source_dir;
    store_fixture_chain(source_dir.data_dir());
    const auto& fixture = cn::fixture();
    SidecarProcess source(source_dir.args(), source_dir.env());
    const auto source_banner = source.wait_for_banner();

    NodeDir dir;
    {
        SidecarProcess node(dir.args({"--peer", "127.0.0.1:" + std::to_string(source_banner.p2p_port)}), dir.env());
        node.wait_for_banner();
        // The first stored block shows that intake has begun; the kill lands while the rest arrive.
        ASSERT_TRUE(wait_for_tip(dir.data_dir(), [](const StoredTip& t) { return t.height >= 1; }));
        node.signal(SIGKILL);
        const ExitStatus killed = node.wait_exit();
        EXPECT_FALSE(killed.exited);
        EXPECT_EQ(killed.code, SIGKILL);
    }
    const auto after_kill = stored_tip(dir.data_dir());
    ASSERT_TRUE(after_kill);
    std::cout << "stored height when killed: " << after_kill->height << "\n";

    // Restarted alone: the stored chain replays, the screen data agrees with it.
    SidecarProcess restarted(dir.args(), dir.env());
    restarted.wait_for_banner();
    stop_cleanly(restarted);
    EXPECT_TRUE(restarted.err_lines().empty()) << joined(restarted.err_lines());
    const auto tip = stored_tip(dir.data_dir());
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->height, after_kill->height);
    const adapters::consensus_ui_store::ConsensusUiStore ui(dir / "ui.sqlite3");
    auto newest = ui.heartbeats_before(std::nullopt, 1);
    ASSERT_TRUE(newest) << newest.error().chain();
    ASSERT_EQ(newest->size(), 1u);
    EXPECT_EQ(newest->front().height, tip->height);
    EXPECT_EQ(newest->front().block_hash, hex(tip->hash));

    // And it goes on from there with its peer to the fixture tip.
    SidecarProcess again(dir.args({"--peer", "127.0.0.1:" + std::to_string(source_banner.p2p_port)}), dir.env());
    again.wait_for_banner();
    ASSERT_TRUE(wait_for_tip(dir.data_dir(), [&](const StoredTip& t) { return t.hash == fixture.main_tip; }));
    stop_cleanly(again);
    stop_cleanly(source);
}

// Waits until the node's mempool.json lists `count` transactions; the
// persister writes it within a few seconds of a change.
std::optional<adapters::consensus_local_state::MempoolSnapshot> wait_for_saved_transactions(
    const fs::path& data_dir, std::size_t count, milliseconds bound = milliseconds(60'000)) {
    const auto deadline = steady_clock::now() + bound;
    while (steady_clock::now() < deadline) {
        auto saved = adapters::consensus_local_state::load_mempool(data_dir / "mempool.json");
        if (saved && saved->transactions.size() == count) return *saved;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return std::nullopt;
}

TEST(SidecarP2p, TransactionSubmittedAtOneNodeReachesTheOther) {
    const std::string token(64, 'e');
    const std::string password = "sidecar test password";
    NodeDir source_dir;
    store_fixture_chain(source_dir.data_dir());
    const auto& fixture = cn::fixture();
    // The fixture miner's key as the source node's wallet: it owns spendable outputs.
    const adapters::consensus_wallet_store::Seed seed(cn::keys().miner.seed().data());
    const adapters::consensus_wallet_store::SigningKey key(seed);
    ASSERT_TRUE(adapters::consensus_wallet_store::write_wallet(source_dir / "wallet.json", seed, key.public_key(),
                                                               password, false));
    SidecarProcess source(source_dir.args(),
                          source_dir.env({{"OZRA_WALLET_PASSWORD", password}, {"OZRA_OPERATOR_TOKEN", token}}));
    const auto source_banner = source.wait_for_banner();

    NodeDir dir;
    SidecarProcess node(dir.args({"--peer", "127.0.0.1:" + std::to_string(source_banner.p2p_port)}), dir.env());
    node.wait_for_banner();
    ASSERT_TRUE(wait_for_tip(dir.data_dir(), [&](const StoredTip& t) { return t.hash == fixture.main_tip; }));

    const std::string body = R"({"recipient":")" + hex(cn::address_of(cn::keys().recipient)) +
                             R"(","amount":600000,"fee":10000})";
    const std::string host = "127.0.0.1:" + std::to_string(source_banner.operator_port);
    RawSocket client(source_banner.operator_port);
    ASSERT_TRUE(client.send("POST /api/ledger-transactions HTTP/1.1\r\nHost: " + host +
                            "\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body));
    const std::string answer = client.read_until_closed().bytes;
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;

    const auto received = wait_for_saved_transactions(dir.data_dir(), 1);
    ASSERT_TRUE(received) << "the transaction never reached the other node\n" << joined(node.err_lines());
    const std::string id = hex(consensus::transaction_id(received->transactions.front()));
    EXPECT_NE(answer.find(id), std::string::npos) << answer;
    stop_cleanly(node);
    stop_cleanly(source);
}

// The tip height of the node's status route.
std::uint64_t status_height(std::uint16_t operator_port) {
    const std::string answer = http_get(operator_port, "/api/status");
    const std::size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos) throw std::runtime_error("status answer without a body: " + answer);
    auto parsed = json::parse_value(std::string_view(answer).substr(body + 4));
    if (!parsed) throw std::runtime_error("status body is no JSON: " + answer);
    const auto height = parsed->root().find("heartbeat_height");
    if (!height || !height->as_unsigned()) throw std::runtime_error("status without a height: " + answer);
    return *height->as_unsigned();
}

// Asks the status route until the height reaches `target`; the last height
// seen. The pause between asks only paces them.
std::optional<std::uint64_t> wait_for_height(std::uint16_t operator_port, std::uint64_t target,
                                             milliseconds bound = milliseconds(120'000)) {
    const auto deadline = steady_clock::now() + bound;
    while (steady_clock::now() < deadline) {
        const std::uint64_t height = status_height(operator_port);
        if (height >= target) return height;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return std::nullopt;
}

// The tip height that chain.sqlite3 holds, read while no node runs. A
// read-write connection, so that a commit cut short by the kill is rolled
// back first, as the next start of the node does.
std::uint64_t stored_height_rolled_back(const fs::path& data_dir) {
    auto db = adapters::sqlite::Connection::open_existing((data_dir / "chain.sqlite3").string()).value();
    auto query = db.prepare("SELECT height FROM consensus_chain_metadata WHERE id = 1").value();
    if (!query.step().value()) return 0;
    return query.column_u64(0).value();
}

TEST(SidecarP2p, SyncingNodeKilledAtRandomHeightsGoesOnFromItsLastCommittedBlock) {
    const auto& chain = long_bench_chain();
    const std::uint64_t length = chain.main_length;
    NodeDir source_dir;
    store_long_bench_chain(source_dir.data_dir());
    SidecarProcess source(source_dir.args(), source_dir.env());
    const std::string peer = "127.0.0.1:" + std::to_string(source.wait_for_banner().p2p_port);

    // Kill heights drawn at random, increasing, spread over the chain.
    std::mt19937 random(20261215);
    std::vector<std::uint64_t> targets;
    for (std::uint64_t band = 0; band < 4; ++band) {
        const std::uint64_t low = 1 + band * (length - 40) / 4;
        const std::uint64_t high = (band + 1) * (length - 40) / 4;
        targets.push_back(low + random() % (high - low));
    }

    NodeDir dir;
    std::uint64_t committed = 0;  // the stored tip after the last kill
    for (const std::uint64_t target : targets) {
        SCOPED_TRACE("kill at height " + std::to_string(target));
        SidecarProcess node(dir.args({"--peer", peer}), dir.env());
        const auto banner = node.wait_for_banner();
        // The replay of what was stored comes before the banner: the node
        // starts where the last one left its store, before it takes more.
        EXPECT_GE(status_height(banner.operator_port), committed);
        const auto reported = wait_for_height(banner.operator_port, target);
        ASSERT_TRUE(reported) << "the node never reached height " << target << "\n" << joined(node.err_lines());
        node.signal(SIGKILL);
        const ExitStatus killed = node.wait_exit();
        EXPECT_FALSE(killed.exited);
        EXPECT_EQ(killed.code, SIGKILL);
        // Every height the node reported was committed before it was reported.
        committed = stored_height_rolled_back(dir.data_dir());
        EXPECT_GE(committed, *reported);
        EXPECT_LE(committed, length);
        std::cout << "reported " << *reported << ", stored " << committed << " when killed\n";
    }

    // Started once more: it replays exactly what was stored, then syncs to the tip.
    SidecarProcess node(dir.args({"--peer", peer}), dir.env());
    const auto banner = node.wait_for_banner();
    EXPECT_GE(status_height(banner.operator_port), committed);
    const auto reached = wait_for_height(banner.operator_port, length);
    ASSERT_TRUE(reached) << joined(node.err_lines());
    EXPECT_EQ(*reached, length);
    stop_cleanly(node);
    stop_cleanly(source);
    EXPECT_TRUE(node.err_lines().empty()) << joined(node.err_lines());
    EXPECT_EQ(stored_height_rolled_back(dir.data_dir()), length);
}

}  // namespace
}  // namespace ozra::test
