// The real ozra-sidecar over data directories that already hold something:
// the fixture chain, a wallet, a damaged screen-data store, a saved mempool.

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_local_state/mempool_file.hpp"
#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/sqlite/statement.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus/json_forms.hpp"
#include "json/json.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "sidecar/node_dir.hpp"
#include "sidecar/sidecar_process.hpp"

namespace ozra::test {
namespace {

namespace fs = std::filesystem;
namespace cn = app::consensus_node::test;

constexpr const char* GOLDEN_PASSWORD = "golden wallet password";

void copy_golden_wallet(const NodeDir& dir) {
    fs::create_directories(dir.data_dir());
    fs::copy_file(ozra::testing::fixture_path("wallet_golden.json"), dir / "wallet.json");
}

// The tip height stored in chain.sqlite3, read back through the chain store.
std::uint64_t stored_tip_height(const fs::path& data_dir) {
    auto store = adapters::consensus_store::ConsensusChainStore::open(data_dir / "chain.sqlite3");
    EXPECT_TRUE(store) << store.error().chain();
    auto node = app::consensus_node::Node::open(std::move(*store));
    EXPECT_TRUE(node) << node.error().chain();
    return node ? node->tip_state().height : 0;
}

TEST(SidecarStores, WalletPasswordCases) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string wallet_text;  // empty: the golden wallet
        int status;
        std::vector<std::string> err;
    };
    const std::string locked = "wallet remains locked: invalid wallet password or corrupted wallet";
    const Case cases[] = {
        {{{"OZRA_WALLET_PASSWORD", GOLDEN_PASSWORD}}, "", 0, {}},
        {{{"OZRA_WALLET_PASSWORD", "wrong password"}}, "", 0, {locked}},
        {{}, "", 0, {}},
    };
    for (const Case& c : cases) {
        NodeDir dir;
        copy_golden_wallet(dir);
        SidecarProcess node(dir.args(), dir.env(c.env));
        node.wait_for_banner();
        stop_cleanly(node);
        EXPECT_EQ(node.err_lines(), c.err);
    }
}

TEST(SidecarStores, UnreadableWalletPublicKeyEndsStartUp) {
    for (const bool with_password : {false, true}) {
        NodeDir dir;
        copy_golden_wallet(dir);
        std::string text = read_file(dir / "wallet.json");
        const std::size_t key = text.find("\"public_key\"");
        ASSERT_NE(key, std::string::npos);
        const std::size_t value = text.find('"', text.find(':', key)) + 1;
        text.replace(value, 4, "zzzz");
        write_file(dir / "wallet.json", text);
        std::map<std::string, std::string> env;
        if (with_password) env["OZRA_WALLET_PASSWORD"] = GOLDEN_PASSWORD;
        SidecarProcess node(dir.args(), dir.env(env));
        const ExitStatus status = node.wait_exit();
        EXPECT_EQ(status.code, 1);
        const auto& err = node.err_lines();
        ASSERT_FALSE(err.empty());
        std::size_t report = 0;
        if (with_password) {
            EXPECT_TRUE(err[0].starts_with("wallet remains locked: ")) << err[0];
            report = 1;
        }
        ASSERT_GT(err.size(), report);
        EXPECT_TRUE(err[report].starts_with("Error: ")) << joined(err);
        EXPECT_TRUE(node.out_lines().empty());
    }
}

TEST(SidecarStores, DamagedScreenDataIsRebuiltAndTheNodeRuns) {
    NodeDir dir;
    store_fixture_chain(dir.data_dir());
    std::string noise(64 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 251);
    write_file(dir / "ui.sqlite3", noise);
    write_file(dir / "ui.sqlite3-wal", noise.substr(0, 100));
    SidecarProcess node(dir.args(), dir.env());
    node.wait_for_banner();
    ASSERT_EQ(node.err_lines().size(), 1u) << joined(node.err_lines());
    EXPECT_TRUE(node.err_lines()[0].starts_with("UI database is damaged and is rebuilt: ")) << node.err_lines()[0];
    stop_cleanly(node);
    EXPECT_FALSE(fs::exists(dir / "ui.sqlite3-wal") && read_file(dir / "ui.sqlite3-wal") == noise.substr(0, 100));
    EXPECT_NE(read_file(dir / "ui.sqlite3").substr(0, 16), noise.substr(0, 16));
}

TEST(SidecarStores, SavedMempoolIsOfferedToTheNodeAndCounted) {
    NodeDir dir;
    store_fixture_chain(dir.data_dir());
    ASSERT_EQ(stored_tip_height(dir.data_dir()), 30u);
    // Funds of the fixture miner at the fixture tip, as the persister tests pick them.
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    auto node_state = app::consensus_node::Node::open(std::move(*store));
    ASSERT_TRUE(node_state);
    const auto funds = cn::outputs_of(node_state->tip_state(), cn::address_of(cn::keys().miner));
    ASSERT_GE(funds.size(), 3u);
    adapters::consensus_local_state::MempoolSnapshot snapshot;
    for (std::size_t i = 0; i < 2; ++i) {
        snapshot.transactions.push_back(cn::transfer(cn::keys().miner, funds[i].first, funds[i].second.value,
                                                     cn::address_of(cn::keys().recipient), 500'000, 1'000));
    }
    // A ticket spending an output that does not exist: no longer valid.
    consensus::OutPoint gone{Hash32{}, 7};
    gone.transaction_id[0] = 0x5a;
    snapshot.tickets.push_back(cn::ticket(cn::keys().miner, gone, 50'000'000, 10'000'000, 1'000));
    ASSERT_TRUE(adapters::consensus_local_state::save_mempool(dir / "mempool.json", snapshot));

    SidecarProcess node(dir.args(), dir.env());
    const auto restored = node.wait_for_out([](const std::string& line) { return line.starts_with("mempool:"); });
    ASSERT_TRUE(restored) << joined(node.err_lines());
    EXPECT_EQ(*restored, "mempool: restored 2 of 3 saved entries");
    node.wait_for_banner();
    // The count line comes before the banner.
    EXPECT_EQ(node.out_lines().front(), "mempool: restored 2 of 3 saved entries");
    stop_cleanly(node);
    EXPECT_TRUE(node.err_lines().empty()) << joined(node.err_lines());
    // The last save holds what the node kept.
    auto saved = adapters::consensus_local_state::load_mempool(dir / "mempool.json");
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_EQ(saved->transactions.size(), 2u);
    EXPECT_TRUE(saved->tickets.empty());
}

// The text of a top-level member's value in a compact JSON object, up to the
// next ',' or '}' (enough for numbers, booleans and null).
std::string member_text(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return "<missing>";
    const std::size_t from = at + key.size();
    return body.substr(from, body.find_first_of(",}", from) - from);
}

TEST(SidecarStores, MiningSwitchStartValuesAreServedByTheStatusView) {
    struct Case {
        std::optional<std::string> mining_json;  // none: no file
        bool unlocked;                           // the golden wallet with its password, else locked
        std::string heartbeat_enabled;
        std::string workers;
        std::string ledger_enabled;
        std::string last_ticket_height;  // the status view shows the saved height itself
        bool warned;
    };
    const Case cases[] = {
        {std::nullopt, true, "false", "1", "false", "null", false},
        // Switched on in the file, but a locked wallet cannot mine; workers are capped.
        {R"({"enabled":true,"workers":1000,"ledger_enabled":true})", false, "false", "256", "false", "null", false},
        {R"({"enabled":true,"workers":2,"ledger_enabled":false,"last_ledger_ticket_height":41})", true, "true", "2",
         "false", "41", false},
        {R"({"enabled":false,"workers":0,"ledger_enabled":true,"last_ledger_ticket_height":18446744073709551615})",
         true, "false", "1", "true", "null", false},
        {R"({"enabled":true,"workers":)", true, "false", "1", "false", "null", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mining_json.value_or("no mining.json"));
        NodeDir dir;
        copy_golden_wallet(dir);
        if (c.mining_json) write_file(dir / "mining.json", *c.mining_json);
        std::map<std::string, std::string> env;
        if (c.unlocked) env["OZRA_WALLET_PASSWORD"] = GOLDEN_PASSWORD;
        SidecarProcess node(dir.args(), dir.env(env));
        const auto banner = node.wait_for_banner();
        const std::string status = http_get(banner.operator_port, "/api/status");
        ASSERT_TRUE(status.starts_with("HTTP/1.1 200 ")) << status;
        EXPECT_EQ(member_text(status, "wallet_unlocked"), c.unlocked ? "true" : "false");
        EXPECT_EQ(member_text(status, "heartbeat_mining_enabled"), c.heartbeat_enabled);
        EXPECT_EQ(member_text(status, "heartbeat_mining_workers"), c.workers);
        EXPECT_EQ(member_text(status, "ledger_mining_enabled"), c.ledger_enabled);
        EXPECT_EQ(member_text(status, "ledger_last_ticket_height"), c.last_ticket_height);
        stop_cleanly(node);
        // An unlocked wallet with the Ledger switch on may reach its first
        // automatic ticket before the stop; the golden wallet holds nothing,
        // so that attempt can only end in the miner's own skip notice.
        std::vector<std::string> err;
        for (const std::string& line : node.err_lines())
            if (c.ledger_enabled != "true" || line != "continuous Ledger ticket skipped: insufficient available balance")
                err.push_back(line);
        if (c.warned) {
            ASSERT_EQ(err.size(), 1u) << joined(err);
            EXPECT_TRUE(err[0].starts_with("saved mining preference ignored: ")) << err[0];
        } else {
            EXPECT_TRUE(err.empty()) << joined(err);
        }
    }
}

TEST(SidecarStores, UnusableSettingsFilesWarnAndUseDefaults) {
    NodeDir dir;
    fs::create_directories(dir.data_dir());
    write_file(dir / "p2p.json", "{\"public_enabled\":false,\"bind_port\":0}");
    write_file(dir / "mining.json", "not json");
    write_file(dir / "pool.json", "{\"enabled\":true,\"port\":0,\"fee_basis_points\":0}");
    write_file(dir / "mempool.json", "[]");
    SidecarProcess node(dir.args(), dir.env());
    node.wait_for_banner();
    stop_cleanly(node);
    const auto& err = node.err_lines();
    auto has_prefix = [&](const std::string& prefix) {
        for (const std::string& line : err)
            if (line.starts_with(prefix)) return true;
        return false;
    };
    EXPECT_TRUE(has_prefix("saved P2P preference ignored: ")) << joined(err);
    EXPECT_TRUE(has_prefix("saved mempool ignored: ")) << joined(err);
    EXPECT_TRUE(has_prefix("saved mining preference ignored: ")) << joined(err);
    EXPECT_TRUE(has_prefix("saved pool preference ignored: ")) << joined(err);
    // The pool falls back to off: it never opened a port.
    for (const std::string& line : node.out_lines()) EXPECT_FALSE(line.starts_with("mining pool: ")) << line;
}

// A start resumes the chain it stored without checking every block again;
// a store changed behind its back is replayed in full, and a block that
// fails its checks ends start-up with the replay's report and status 1.
TEST(SidecarStores, AStoredBlockChangedBehindTheNodeEndsStartUpAsTheReplayDoes) {
    NodeDir dir;
    store_fixture_chain(dir.data_dir());
    {
        consensus::HeartbeatBlock changed = ozra::testing::chain_fixture().main()[19];
        changed.header.timestamp += 1;
        auto db = adapters::sqlite::Connection::open((dir / "chain.sqlite3").string()).value();
        auto update =
            db.prepare("UPDATE consensus_chain_blocks SET block_hash = ?1, block_json = ?2 WHERE height = 20").value();
        const std::string text = json::to_json(changed);
        ASSERT_TRUE(update.bind_blob(1, changed.header.hash()));
        ASSERT_TRUE(update.bind_blob(2, as_bytes(text)));
        ASSERT_TRUE(update.run());
    }
    SidecarProcess node(dir.args(), dir.env());
    const ExitStatus status = node.wait_exit();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    const std::vector<std::string> lines = node.err_lines();
    ASSERT_GE(lines.size(), 4u) << joined(lines);
    EXPECT_EQ(lines[0], "Error: loading chain");
    EXPECT_NE(joined(lines).find("validating stored block 20"), std::string::npos) << joined(lines);
}

}  // namespace
}  // namespace ozra::test
