// A real find over loopback: the independent client mines the first
// Stratum-era block of the long fixture on all cores and submits it.

#include <gtest/gtest.h>

#include <thread>

#include "app/runtime/broadcast.hpp"
#include "base/hex.hpp"
#include "stratum_pool/pool_rig.hpp"
#include "stratum_pool/stratum_client.hpp"
#include "stratum_search/nonce_search.hpp"

namespace ozra::app::stratum_pool::test {
namespace {

using stratum_client::Client;
using nlohmann::json;

const std::string ADDRESS = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string OTHER = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The long fixture's active chain up to `height`.
node_tasks::SharedNode long_fixture_node(const ozra::test::TempDir& dir, std::uint64_t height) {
    const auto& fixture = ozra::testing::long_chain_fixture();
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = consensus_node::Node::open(std::move(*store));
    if (!node) throw std::runtime_error(node.error().chain());
    for (const auto& block : fixture.blocks)
        if (block.header.height <= height) (void)node->submit_block(block, cn::NO_CLOCK);
    if (node->tip_state().height != height) throw std::runtime_error("the long fixture does not reach the height");
    return std::make_shared<node_tasks::NodeMutex>(std::move(*node));
}

std::uint32_t hex_u32(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16)); }

void le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string hex8(std::uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// Lines until a notify; the set_difficulty before it, if any, in `difficulty`.
std::optional<json> next_notify(Client& client, std::optional<json>* difficulty = nullptr) {
    for (;;) {
        auto message = client.read_json();
        if (!message) return std::nullopt;
        if (message->value("method", "") == "mining.set_difficulty" && difficulty) *difficulty = *message;
        if (message->value("method", "") == "mining.notify") return message;
    }
}

// Shares against real jobs at 313, judged in order: the job, the rolled
// bits, ntime, then the difficulty.
TEST(StratumShares, RejectionsOnRealJobs) {
    ozra::test::TempDir dir;
    runtime::Runtime rt{3};
    auto node = long_fixture_node(dir, 313);
    const std::uint16_t port = free_port();
    PoolHandle pool(PoolPreference{true, port, PoolMode::solo, 250}, std::nullopt);
    auto task = start_pool(rt.executor(),
                           PoolTask{pool, node, [] { return std::optional<Hash32>(cn::keys().miner.public_key()); },
                                    std::nullopt, boost::asio::ip::make_address("127.0.0.1"), {}});
    ASSERT_TRUE(eventually([&] { return pool.view().status.listening.has_value(); }));

    Client client(port);
    ASSERT_TRUE(client.send_line(R"({"id":1,"method":"mining.subscribe","params":[]})"));
    ASSERT_TRUE(client.read_line());
    ASSERT_TRUE(client.send_line(
        R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"00ff0000"}]})"));
    ASSERT_TRUE(client.read_line());
    // Each new payout address brings a clean job of its own, which drops
    // the jobs sent before it.
    std::vector<json> jobs;
    for (int i = 0; i < 17; ++i) {
        std::string address = ADDRESS;
        address[0] = "0123456789abcdef"[i % 16];
        address[1] = "0123456789abcdef"[i / 16];
        ASSERT_TRUE(client.send_line(R"({"id":3,"method":"mining.authorize","params":[")" + address + R"("]})"));
        ASSERT_EQ(client.read_line(), R"({"error":null,"id":3,"result":true})");
        const auto notify = next_notify(client);
        ASSERT_TRUE(notify);
        jobs.push_back((*notify)["params"]);
        ASSERT_EQ(jobs.back()[8], true);
        if (i == 0) {
            // The first job, still current: each check in turn.
            const std::string id = jobs[0][0];
            const std::uint32_t ntime = hex_u32(jobs[0][7]);
            const struct {
                std::string params;
                std::string reply;
            } cases[] = {
                {R"([")" + address + R"(",")" + id + R"(","00000000",")" + hex8(ntime) + R"(","00000000","00002000"])",
                 R"({"error":[20,"Version bits outside the negotiated mask",null],"id":9,"result":null})"},
                {R"([")" + address + R"(",")" + id + R"(","00000000",")" + hex8(ntime + 1) + R"(","00000000","00010000"])",
                 R"({"error":[20,"ntime must stay as sent",null],"id":9,"result":null})"},
                {R"([")" + address + R"(",")" + id + R"(","00000000",")" + hex8(ntime - 1) + R"(","00000000"])",
                 R"({"error":[20,"ntime must stay as sent",null],"id":9,"result":null})"},
                // A hash of difficulty 0.0156 or more comes once in 2^26 tries.
                {R"([")" + address + R"(",")" + id + R"(","00000000",")" + hex8(ntime) + R"(","00000000","00010000"])",
                 R"({"error":[23,"Low difficulty share",null],"id":9,"result":null})"},
            };
            for (const auto& c : cases) {
                ASSERT_TRUE(client.send_line(R"({"id":9,"method":"mining.submit","params":)" + c.params + "}"));
                EXPECT_EQ(client.read_line(), c.reply) << c.params;
            }
        }
    }
    for (std::size_t i = 1; i < jobs.size(); ++i) ASSERT_NE(jobs[i][0], jobs[i - 1][0]);
    // Only the last clean job is judged; the ones before it are stale.
    const auto submit = [&](const json& job) {
        return R"({"id":10,"method":"mining.submit","params":["w",")" + job[0].get<std::string>() +
               R"(","00000001",")" + job[7].get<std::string>() + R"(","00000000"]})";
    };
    ASSERT_TRUE(client.send_line(submit(jobs[0])));
    EXPECT_EQ(client.read_line(), R"x({"error":[21,"Job not found (stale)",null],"id":10,"result":null})x");
    ASSERT_TRUE(client.send_line(submit(jobs[15])));
    EXPECT_EQ(client.read_line(), R"x({"error":[21,"Job not found (stale)",null],"id":10,"result":null})x");
    ASSERT_TRUE(client.send_line(submit(jobs[16])));
    EXPECT_EQ(client.read_line(), R"({"error":[23,"Low difficulty share",null],"id":10,"result":null})");
    const auto view = pool.view();
    ASSERT_EQ(view.miners.size(), 1u);
    EXPECT_EQ(view.miners[0].stale, 2u);
    EXPECT_EQ(view.miners[0].rejected, 5u);
    rt.block_on(stop_pool(task));
}

TEST(StratumFoundBlock, IndependentClientMinesAcceptedBlock) {
    ozra::test::TempDir dir;
    runtime::Runtime rt{3};
    auto node = long_fixture_node(dir, 313);
    runtime::BroadcastSender<adapters::consensus_network::SharedEnvelope> sender(16);
    auto published = sender.subscribe();
    const std::uint16_t port = free_port();
    PoolHandle pool(PoolPreference{true, port, PoolMode::solo, 250}, std::nullopt);
    auto task = start_pool(rt.executor(),
                           PoolTask{pool, node, [] { return std::optional<Hash32>(cn::keys().miner.public_key()); },
                                    PoolRelay(sender), boost::asio::ip::make_address("127.0.0.1"), {}});
    ASSERT_TRUE(eventually([&] { return pool.view().status.listening.has_value(); }));

    Client bystander(port, "127.0.0.2");
    ASSERT_TRUE(bystander.send_line(R"({"id":1,"method":"mining.subscribe","params":[]})"));
    ASSERT_TRUE(bystander.read_line());
    ASSERT_TRUE(bystander.send_line(R"({"id":2,"method":"mining.authorize","params":[")" + OTHER + R"("]})"));
    ASSERT_TRUE(next_notify(bystander));

    Client miner(port);
    ASSERT_TRUE(miner.send_line(R"({"id":1,"method":"mining.subscribe","params":["test-client/1"]})"));
    const json subscribed = *miner.read_json();
    const std::string en1 = subscribed["result"][1];
    ASSERT_TRUE(miner.send_line(
        R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"ffffffff"}]})"));
    EXPECT_EQ(miner.read_line(), R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})");
    ASSERT_TRUE(miner.send_line(R"({"id":3,"method":"mining.authorize","params":[")" + ADDRESS + R"(.rig","x"]})"));
    EXPECT_EQ(miner.read_line(), R"({"error":null,"id":3,"result":true})");
    std::optional<json> difficulty;
    const auto notify = next_notify(miner, &difficulty);
    ASSERT_TRUE(notify);
    ASSERT_TRUE(difficulty);
    // At the proof-of-work limit the block difficulty is below the start 1024.
    EXPECT_EQ(difficulty->dump(), R"({"id":null,"method":"mining.set_difficulty","params":[0.015624761581420898]})");
    const json& params = (*notify)["params"];
    EXPECT_EQ(params[8], true);

    // The header, built from the notification alone.
    const std::string coinbase = stratum_client::from_hex(params[2].get<std::string>() + en1 + "00000000" +
                                                          params[3].get<std::string>());
    const std::string root = stratum_client::double_sha256(coinbase);
    std::array<std::uint8_t, 80> header{};
    le32(header.data(), hex_u32(params[5]) | 0x00002000);
    const std::string prevhash = stratum_client::from_hex(params[1].get<std::string>());
    for (int word = 0; word < 8; ++word)
        for (int b = 0; b < 4; ++b) header[4 + 4 * word + b] = static_cast<std::uint8_t>(prevhash[4 * word + 3 - b]);
    std::memcpy(header.data() + 36, root.data(), 32);
    le32(header.data() + 68, hex_u32(params[7]));
    const std::uint32_t nbits = hex_u32(params[6]);
    le32(header.data() + 72, nbits);
    std::array<std::uint8_t, 32> target{};
    const int size = static_cast<int>(nbits >> 24);
    for (int i = 0; i < 3; ++i)
        if (size - 1 - i >= 0) target[32 - size + i] = static_cast<std::uint8_t>(nbits >> (16 - 8 * i));
    const auto found = stratum_client::search_nonce(header, target, std::max(2u, std::thread::hardware_concurrency()));
    ASSERT_TRUE(found);
    le32(header.data() + 76, found->nonce);
    std::string check = stratum_client::double_sha256(std::string(header.begin(), header.end()));
    std::reverse(check.begin(), check.end());
    ASSERT_EQ(check, std::string(found->hash.begin(), found->hash.end()));
    const std::string block_hash = stratum_client::to_hex(check);

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(miner.send_line(R"({"id":4,"method":"mining.submit","params":["rig",")" +
                                params[0].get<std::string>() + R"(","00000000",")" + params[7].get<std::string>() +
                                R"(",")" + hex8(found->nonce) + R"(","00002000"]})"));
    const auto reply = miner.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), R"({"error":null,"id":4,"result":true})");

    // A clean job reaches both sessions.
    for (Client* client : {&miner, &bystander}) {
        std::optional<json> clean;
        while ((clean = next_notify(*client)) && (*clean)["params"][8] != true) {
        }
        EXPECT_TRUE(clean);
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("mining pool: rig found Heartbeat 314 " + block_hash + ": accepted"), std::string::npos)
        << printed;
    {
        auto locked = rt.block_on(node->lock());
        EXPECT_EQ(hex(locked->tip_state().block_hash), block_hash);
    }
    const PoolView view = pool.view();
    ASSERT_EQ(view.blocks.size(), 1u);
    EXPECT_EQ(view.blocks[0].result, "accepted");
    EXPECT_EQ(view.blocks[0].address, ADDRESS);
    EXPECT_EQ(view.blocks[0].height, 314u);
    // One compact block went to the relay.
    auto envelope = rt.block_on(published.recv());
    EXPECT_EQ(envelope.index(), 0u);
    rt.block_on(stop_pool(task));
}

}  // namespace
}  // namespace ozra::app::stratum_pool::test
