// Shares on real jobs over loopback: the rejections in their check order,
// and real finds, where the independent client mines the first Stratum-era
// block of the long fixture on all cores and submits it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "app/network_service/news_relay.hpp"
#include "app/runtime/broadcast.hpp"
#include "app/runtime/watch.hpp"
#include "base/hex.hpp"
#include "stratum_pool/pool_rig.hpp"
#include "stratum_pool/stratum_client.hpp"
#include "stratum_search/nonce_search.hpp"

namespace ozra::app::stratum_pool::test {
namespace {

using stratum_client::Client;
using Json = nlohmann::json;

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
std::optional<Json> next_notify(Client& client, std::optional<Json>* difficulty = nullptr) {
    for (;;) {
        auto message = client.read_json();
        if (!message) return std::nullopt;
        if (message->value("method", "") == "mining.set_difficulty" && difficulty) *difficulty = *message;
        if (message->value("method", "") == "mining.notify") return message;
    }
}

// The next reply, passing over notifications: once the session's first
// minute has passed, an accepted share retargets and new work follows it.
std::string next_reply(Client& client) {
    const auto reply = client.read_reply();
    return reply ? reply->dump() : "<no reply>";
}

// Work is renewed once it is 30 s old. These tests read a session's lines in
// order and count the jobs it was sent, which a renewal would change when a
// loaded machine makes them last that long; renewal is not what they examine.
PoolSettings without_renewal(PoolSettings settings = {}) {
    settings.work_renewal_age = std::chrono::hours(1);
    return settings;
}

struct Mined {
    std::uint32_t nonce = 0;
    std::string hash;  // the block hash, lowercase hexadecimal
};

// Builds coinb1 | en1 | en2 | coinb2, the Merkle root and the 80-byte header
// from a notification alone, rolls `rolled` into the version and searches
// the nonce on all cores; the hash is checked again before it is returned.
Mined mine(const Json& params, const std::string& en1, const std::string& en2, std::uint32_t rolled) {
    const std::string coinbase = stratum_client::from_hex(params[2].get<std::string>() + en1 + en2 +
                                                          params[3].get<std::string>());
    const std::string root = stratum_client::double_sha256(coinbase);
    std::array<std::uint8_t, 80> header{};
    le32(header.data(), hex_u32(params[5]) | rolled);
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
    if (!found) throw std::runtime_error("no nonce meets the target");
    le32(header.data() + 76, found->nonce);
    std::string check = stratum_client::double_sha256(std::string(header.begin(), header.end()));
    std::reverse(check.begin(), check.end());
    if (check != std::string(found->hash.begin(), found->hash.end()))
        throw std::runtime_error("the search's hash is not the header's");
    return Mined{found->nonce, stratum_client::to_hex(check)};
}

// A session's lines read in order, keeping its latest notification: the
// job it serves now. The work board's first preparation can come after the
// session's own first job and bring another clean one, so which job is
// current is learnt from the lines, never assumed.
struct SessionLines {
    Client& client;
    Json current;         // params of the latest mining.notify
    std::size_t jobs = 0;  // notifications read

    std::optional<Json> next(bool want_notify) {
        for (;;) {
            auto message = client.read_json();
            if (!message) return std::nullopt;
            if (message->value("method", "") == "mining.notify") {
                current = (*message)["params"];
                ++jobs;
                if (want_notify) return current;
                continue;
            }
            if (!want_notify && !message->contains("method")) return message;
        }
    }
    std::string reply() {
        const auto message = next(false);
        return message ? message->dump() : "<no reply>";
    }
};

// The pool's verdict on a share built from the current job. A stale verdict
// after a new notification is a share that met the job replaced in between:
// it is made again from the new one. `retries` counts those (each one a
// stale share in the pool's figures).
std::string judge(SessionLines& lines, const std::function<std::string(const Json&)>& submit, int& retries) {
    for (;;) {
        const std::size_t seen = lines.jobs;
        if (!lines.client.send_line(submit(lines.current))) return "<not sent>";
        std::string reply = lines.reply();
        if (lines.jobs == seen || reply.find("Job not found (stale)") == std::string::npos) return reply;
        ++retries;
    }
}

// Shares against real jobs at 313, judged in order: the job, the rolled
// bits, ntime, then the difficulty.
TEST(StratumShares, RejectionsOnRealJobs) {
    ozra::test::TempDir dir;
    runtime::Runtime rt{3};
    auto node = long_fixture_node(dir, 313);
    const ozra::test::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    PoolHandle pool(PoolPreference{true, port, PoolMode::solo, 250}, std::nullopt);
    auto task = start_pool(rt.executor(),
                           PoolTask{pool, node, [] { return std::optional<Hash32>(cn::keys().miner.public_key()); },
                                    boost::asio::ip::make_address("127.0.0.1"), without_renewal()});
    ASSERT_TRUE(eventually([&] { return pool.view().status.listening.has_value(); }));

    Client client(port);
    SessionLines lines{client, Json{}};
    ASSERT_TRUE(client.send_line(R"({"id":1,"method":"mining.subscribe","params":[]})"));
    ASSERT_NE(lines.reply(), "<no reply>");
    ASSERT_TRUE(client.send_line(
        R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"00ff0000"}]})"));
    ASSERT_NE(lines.reply(), "<no reply>");
    int retries = 0;
    // Each new payout address brings a clean job of its own, which drops
    // the jobs sent before it.
    std::vector<Json> jobs;
    for (int i = 0; i < 17; ++i) {
        std::string address = ADDRESS;
        address[0] = "0123456789abcdef"[i % 16];
        address[1] = "0123456789abcdef"[i / 16];
        ASSERT_TRUE(client.send_line(R"({"id":3,"method":"mining.authorize","params":[")" + address + R"("]})"));
        ASSERT_EQ(lines.reply(), R"({"error":null,"id":3,"result":true})");
        const auto notify = lines.next(true);
        ASSERT_TRUE(notify);
        jobs.push_back(*notify);
        ASSERT_EQ(jobs.back()[8], true);
        if (i == 0) {
            // Each check in turn, on whichever job is current.
            const struct {
                int ntime_step;
                std::string rolled;
                std::string reply;
            } cases[] = {
                {0, R"(,"00002000")", R"({"error":[20,"Version bits outside the negotiated mask",null],"id":9,"result":null})"},
                {1, R"(,"00010000")", R"({"error":[20,"ntime must stay as sent",null],"id":9,"result":null})"},
                {-1, "", R"({"error":[20,"ntime must stay as sent",null],"id":9,"result":null})"},
                // A hash of difficulty 0.0156 or more comes once in 2^26 tries.
                {0, R"(,"00010000")", R"({"error":[23,"Low difficulty share",null],"id":9,"result":null})"},
            };
            for (const auto& c : cases) {
                const auto submit = [&](const Json& job) {
                    const std::string ntime = hex8(hex_u32(job[7]) + static_cast<std::uint32_t>(c.ntime_step));
                    return R"({"id":9,"method":"mining.submit","params":[")" + address + R"(",")" +
                           job[0].get<std::string>() + R"(","00000000",")" + ntime + R"(","00000000")" + c.rolled +
                           "]}";
                };
                EXPECT_EQ(judge(lines, submit, retries), c.reply) << c.rolled << " " << c.ntime_step;
            }
        }
    }
    for (std::size_t i = 1; i < jobs.size(); ++i) ASSERT_NE(jobs[i][0], jobs[i - 1][0]);
    // Only the last clean job is judged; the ones before it are stale.
    const auto submit = [&](const Json& job) {
        return R"({"id":10,"method":"mining.submit","params":["w",")" + job[0].get<std::string>() +
               R"(","00000001",")" + job[7].get<std::string>() + R"(","00000000"]})";
    };
    ASSERT_TRUE(client.send_line(submit(jobs[0])));
    EXPECT_EQ(lines.reply(), R"x({"error":[21,"Job not found (stale)",null],"id":10,"result":null})x");
    ASSERT_TRUE(client.send_line(submit(jobs[15])));
    EXPECT_EQ(lines.reply(), R"x({"error":[21,"Job not found (stale)",null],"id":10,"result":null})x");
    EXPECT_EQ(judge(lines, submit, retries), R"({"error":[23,"Low difficulty share",null],"id":10,"result":null})");
    const auto view = pool.view();
    ASSERT_EQ(view.miners.size(), 1u);
    EXPECT_EQ(view.miners[0].stale, 2u + static_cast<unsigned>(retries));
    EXPECT_EQ(view.miners[0].rejected, 5u);
    rt.block_on(stop_pool(task));
}

TEST(StratumFoundBlock, IndependentClientMinesAcceptedBlock) {
    ozra::test::TempDir dir;
    runtime::Runtime rt{3};
    auto node = long_fixture_node(dir, 313);
    network_service::RelaySender sender(16);
    auto published = sender.subscribe();
    runtime::WatchSender<bool> relay_stop(false);
    auto news = rt.block_on([](node_tasks::SharedNode n) -> boost::asio::awaitable<consensus_node::NewsReceiver> {
        co_return (co_await n->lock())->subscribe_news();
    }(node));
    const auto relay = rt.spawn(network_service::relay_news(std::move(news), sender, relay_stop.subscribe()));
    const ozra::test::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    PoolHandle pool(PoolPreference{true, port, PoolMode::solo, 250}, std::nullopt);
    auto task = start_pool(rt.executor(),
                           PoolTask{pool, node, [] { return std::optional<Hash32>(cn::keys().miner.public_key()); },
                                    boost::asio::ip::make_address("127.0.0.1"), without_renewal()});
    ASSERT_TRUE(eventually([&] { return pool.view().status.listening.has_value(); }));

    Client bystander(port, "127.0.0.2");
    ASSERT_TRUE(bystander.send_line(R"({"id":1,"method":"mining.subscribe","params":[]})"));
    ASSERT_TRUE(bystander.read_line());
    ASSERT_TRUE(bystander.send_line(R"({"id":2,"method":"mining.authorize","params":[")" + OTHER + R"("]})"));
    ASSERT_TRUE(next_notify(bystander));

    Client miner(port);
    ASSERT_TRUE(miner.send_line(R"({"id":1,"method":"mining.subscribe","params":["test-client/1"]})"));
    const Json subscribed = *miner.read_json();
    const std::string en1 = subscribed["result"][1];
    ASSERT_TRUE(miner.send_line(
        R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"ffffffff"}]})"));
    EXPECT_EQ(miner.read_line(), R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})");
    ASSERT_TRUE(miner.send_line(R"({"id":3,"method":"mining.authorize","params":[")" + ADDRESS + R"(.rig","x"]})"));
    EXPECT_EQ(miner.read_line(), R"({"error":null,"id":3,"result":true})");
    std::optional<Json> difficulty;
    const auto notify = next_notify(miner, &difficulty);
    ASSERT_TRUE(notify);
    ASSERT_TRUE(difficulty);
    // At the proof-of-work limit the block difficulty is below the start 1024.
    EXPECT_EQ(difficulty->dump(), R"({"id":null,"method":"mining.set_difficulty","params":[0.015624761581420898]})");
    const Json& params = (*notify)["params"];
    EXPECT_EQ(params[8], true);

    const auto mining_started = std::chrono::steady_clock::now();
    const Mined found = mine(params, en1, "00000000", 0x00002000);
    const auto mining_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - mining_started).count();
    const std::string& block_hash = found.hash;

    // Nothing may end the test while the pool's lines are captured: they, and
    // the test's own failure messages, would be lost.
    ::testing::internal::CaptureStdout();
    const bool sent = miner.send_line(R"({"id":4,"method":"mining.submit","params":["rig",")" +
                                      params[0].get<std::string>() + R"(","00000000",")" +
                                      params[7].get<std::string>() + R"(",")" + hex8(found.nonce) +
                                      R"(","00002000"]})");
    // A clean job reaches both sessions. On the miner's own session it may
    // come before the reply to the submit: the new tip's work goes out to
    // every session while the submit is still being answered.
    std::optional<Json> reply;
    bool miner_clean = false;
    while (sent && !(reply && miner_clean)) {
        auto message = miner.read_json();
        if (!message) break;
        if (!message->contains("method")) {
            reply = std::move(message);
        } else if (message->value("method", "") == "mining.notify" && (*message)["params"][8] == true) {
            miner_clean = true;
        }
    }
    std::vector<bool> clean_jobs{miner_clean};
    {
        std::optional<Json> clean;
        if (reply) {
            while ((clean = next_notify(bystander)) && (*clean)["params"][8] != true) {
            }
        }
        clean_jobs.push_back(clean.has_value());
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string why = "mined in " + std::to_string(mining_seconds) + " s; the pool printed: " + printed;
    ASSERT_TRUE(sent) << why;
    ASSERT_TRUE(reply) << why;
    EXPECT_EQ(reply->dump(), R"({"error":null,"id":4,"result":true})");
    EXPECT_EQ(clean_jobs, (std::vector<bool>{true, true})) << why;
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
    relay_stop.send(true);
    rt.block_on(relay.join());
}

// A pool on the long fixture at 313 whose node wallet the test can take away.
struct LongRig {
    explicit LongRig(PoolSettings settings = without_renewal()) {
        task = start_pool(rt.executor(), PoolTask{pool, node,
                                                  [this]() -> std::optional<Hash32> {
                                                      if (!wallet) return std::nullopt;
                                                      return cn::keys().miner.public_key();
                                                  },
                                                  boost::asio::ip::make_address("127.0.0.1"), settings});
        if (!eventually([&] { return pool.view().status.listening.has_value(); }))
            throw std::runtime_error("the pool did not start listening");
    }
    ~LongRig() { rt.block_on(stop_pool(task)); }

    // Subscribed and authorized for ADDRESS; the first job's parameters.
    Json authorized(Client& client, std::string* en1 = nullptr) {
        client.send_line(R"({"id":1,"method":"mining.subscribe","params":[]})");
        const auto subscribed = client.read_json();
        if (!subscribed) throw std::runtime_error("no subscribe reply");
        if (en1) *en1 = (*subscribed)["result"][1];
        client.send_line(R"({"id":2,"method":"mining.configure","params":[["version-rolling"]]})");
        client.read_line();
        client.send_line(R"({"id":3,"method":"mining.authorize","params":[")" + ADDRESS + R"(.rig"]})");
        if (client.read_line() != R"({"error":null,"id":3,"result":true})") throw std::runtime_error("not authorized");
        const auto notify = next_notify(client);
        if (!notify) throw std::runtime_error("no job");
        return (*notify)["params"];
    }

    MinerView miner() const {
        const auto view = pool.view();
        if (view.miners.size() != 1) throw std::runtime_error("not one miner");
        return view.miners[0];
    }

    ozra::test::TempDir dir;
    runtime::Runtime rt{3};
    node_tasks::SharedNode node = long_fixture_node(dir, 313);
    ozra::test::ReservedPort reserved;
    std::uint16_t port = reserved.port();
    PoolHandle pool{PoolPreference{true, port, PoolMode::solo, 250}, std::nullopt};
    std::atomic<bool> wallet{true};
    runtime::TaskHandle task;
};

std::string submit_line(int id, const std::string& job, const std::string& ntime, const std::string& nonce,
                        const std::string& rolled = "") {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"mining.submit","params":["rig",")" + job +
           R"(","00000000",")" + ntime + R"(",")" + nonce + (rolled.empty() ? "" : R"(",")" + rolled) + R"("]})";
}

const std::string STALE_REPLY = R"x({"error":[21,"Job not found (stale)",null],"id":7,"result":null})x";
const std::string NTIME_REPLY = R"({"error":[20,"ntime must stay as sent",null],"id":7,"result":null})";
const std::string BITS_REPLY = R"({"error":[20,"Version bits outside the negotiated mask",null],"id":7,"result":null})";

// Jobs that are not clean pile up until the 17th pushes the first out; a job
// id is matched as the exact text that was sent.
TEST(StratumShares, SeventeenthJobAndUnknownIdsAreStale) {
    LongRig rig;
    Client client(rig.port);
    const Json first = rig.authorized(client);
    ASSERT_EQ(first[0], "1");
    const std::string ntime = first[7];
    // A suggestion before any accepted share announces a job at once; at the
    // block difficulty the announced difficulty stays, so no set_difficulty.
    for (int job = 2; job <= 17; ++job) {
        ASSERT_TRUE(client.send_line(R"({"id":5,"method":"mining.suggest_difficulty","params":[2]})"));
        ASSERT_EQ(client.read_line(), R"({"error":null,"id":5,"result":true})");
        const auto notify = client.read_json();
        ASSERT_TRUE(notify);
        ASSERT_EQ((*notify)["method"], "mining.notify");
        const Json& params = (*notify)["params"];
        char id[8];
        std::snprintf(id, sizeof id, "%x", job);
        ASSERT_EQ(params[0], id);
        ASSERT_EQ(params[8], false);
        // The same work under a new id.
        for (int i = 1; i < 8; ++i) ASSERT_EQ(params[i], first[i]) << i;
    }
    // A wrong ntime is judged only on a job still held: it tells a held job
    // (ntime reply) from a dropped one (stale reply).
    const std::string wrong_ntime = hex8(hex_u32(ntime) + 1);
    const struct {
        std::string job;
        std::string reply;
    } cases[] = {
        {"1", STALE_REPLY},    // the 17th job sent pushed it out
        {"2", NTIME_REPLY},    // the oldest one kept
        {"11", NTIME_REPLY},   // the newest
        {"12", STALE_REPLY},   // never sent
        {"01", STALE_REPLY},   // not the text that was sent
        {"", STALE_REPLY},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send_line(submit_line(7, c.job, wrong_ntime, "00000000")));
        EXPECT_EQ(client.read_line(), c.reply) << c.job;
    }
    const MinerView miner = rig.miner();
    EXPECT_EQ(miner.stale, 4u);
    EXPECT_EQ(miner.rejected, 2u);
    EXPECT_EQ(miner.accepted, 0u);
}

// Once the board has recorded a new tip, the jobs on the old one are stale
// before the session has seen any new work. The node wallet is taken away
// first, so the board records the tip but publishes nothing.
TEST(StratumShares, OldTipIsStaleBeforeNewWorkArrives) {
    LongRig rig;
    Client client(rig.port);
    const Json job = rig.authorized(client);
    const std::string id = job[0];
    const std::string ntime = job[7];
    const std::string wrong_ntime = hex8(hex_u32(ntime) + 1);
    const struct {
        std::string line;
        std::string before;
    } cases[] = {
        {submit_line(7, id, wrong_ntime, "00000000"), NTIME_REPLY},
        {submit_line(7, id, ntime, "00000000", "20000000"), BITS_REPLY},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send_line(c.line));
        EXPECT_EQ(client.read_line(), c.before) << c.line;
    }

    rig.wallet = false;
    const auto era = ozra::testing::long_chain_fixture().branch("stratum_era");
    const auto next = std::find_if(era.begin(), era.end(), [](const auto& b) { return b.header.height == 314; });
    ASSERT_NE(next, era.end());
    {
        auto locked = rig.rt.block_on(rig.node->lock());
        const auto moved = locked->submit_block(*next, cn::NO_CLOCK);
        ASSERT_TRUE(moved && *moved);
    }
    ASSERT_TRUE(eventually([&] {
        return rig.pool.view().status.work_error == "create the node wallet first: the pool's share is paid to it";
    }));
    // The tip check comes before the other checks.
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send_line(c.line));
        EXPECT_EQ(client.read_line(), STALE_REPLY) << c.line;
    }
    const MinerView miner = rig.miner();
    EXPECT_EQ(miner.rejected, 2u);
    EXPECT_EQ(miner.stale, 2u);
}

// With the refresher held (it looks at the tip only when a session asks for
// work), a block share moves the node's tip but not the board's, and the same
// share sent again is a duplicate, whatever the spelling of its numbers.
TEST(StratumShares, SameShareTwiceIsDuplicate) {
    PoolSettings settings = without_renewal();
    settings.tip_check_interval = std::chrono::hours(1);
    LongRig rig(settings);
    Client client(rig.port);
    std::string en1;
    const Json job = rig.authorized(client, &en1);
    const std::string id = job[0];
    const std::string ntime = job[7];
    const Mined found = mine(job, en1, "00000000", 0x00002000);

    ASSERT_TRUE(client.send_line(submit_line(7, id, ntime, hex8(found.nonce), "00002000")));
    EXPECT_EQ(next_reply(client), R"({"error":null,"id":7,"result":true})");
    {
        auto locked = rig.rt.block_on(rig.node->lock());
        EXPECT_EQ(hex(locked->tip_state().block_hash), found.hash);
    }
    std::string upper = hex8(found.nonce);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    const std::string again[] = {
        submit_line(7, id, ntime, hex8(found.nonce), "00002000"),
        submit_line(7, id, ntime, upper, "+2000"),
        submit_line(7, id, "+" + ntime, "0" + hex8(found.nonce), "2000"),
    };
    for (const auto& line : again) {
        ASSERT_TRUE(client.send_line(line));
        EXPECT_EQ(next_reply(client), R"({"error":[22,"Duplicate share",null],"id":7,"result":null})") << line;
    }
    const MinerView miner = rig.miner();
    EXPECT_EQ(miner.accepted, 1u);
    EXPECT_EQ(miner.rejected, 3u);
    EXPECT_EQ(miner.stale, 0u);
    const PoolView view = rig.pool.view();
    ASSERT_EQ(view.blocks.size(), 1u);
    EXPECT_EQ(view.blocks[0].block_hash, found.hash);
    EXPECT_EQ(view.blocks[0].result, "accepted");
}

}  // namespace
}  // namespace ozra::app::stratum_pool::test
