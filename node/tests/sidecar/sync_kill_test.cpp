// A node syncing a long chain from a peer, killed with SIGKILL at heights it
// reports on its status route and started again: each time it starts from
// the last block it committed (nothing it reported is lost), and in the end
// it reaches the peer's tip. Two real ozra-sidecar processes over loopback;
// the serving one holds the 1,200-block chain of the benchmark data.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement.hpp"
#include "json/value.hpp"
#include "sidecar/node_dir.hpp"
#include "sidecar/sidecar_process.hpp"

namespace ozra::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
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

// The tip height that chain.sqlite3 holds, read while no node runs.
std::uint64_t stored_height(const fs::path& data_dir) {
    auto db = adapters::sqlite::Connection::open_read_only((data_dir / "chain.sqlite3").string()).value();
    auto query = db.prepare("SELECT height FROM consensus_chain_metadata WHERE id = 1").value();
    if (!query.step().value()) return 0;
    return query.column_u64(0).value();
}

void stop_cleanly(SidecarProcess& node) {
    node.signal(SIGTERM);
    const ExitStatus status = node.wait_exit();
    EXPECT_TRUE(status.exited) << "signal " << status.code;
    EXPECT_EQ(status.code, 0) << joined(node.err_lines());
}

TEST(SidecarSyncKill, KilledAtRandomHeightsGoesOnFromItsLastCommittedBlock) {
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
        committed = stored_height(dir.data_dir());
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
    EXPECT_EQ(stored_height(dir.data_dir()), length);
}

}  // namespace
}  // namespace ozra::test
