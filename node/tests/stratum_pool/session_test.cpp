// The session's variable-difficulty step on a clock moved by hand, which of
// the board's work updates it sends, and the pieces of a connection that need
// no socket.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/runtime/runtime.hpp"
#include "app/stratum_pool/session.hpp"
#include "app/stratum_pool/stratum_lines.hpp"
#include "consensus/network.hpp"

namespace ozra::app::stratum_pool::test {
namespace {

using namespace std::chrono_literals;

struct Bench {
    PoolHandle pool{PoolPreference{true, 3333, PoolMode::solo, 0}, std::nullopt};
    std::shared_ptr<WorkBoard> board = std::make_shared<WorkBoard>(pool, nullptr, [] { return std::nullopt; });
    std::shared_ptr<ConnectionSlots> slots = std::make_shared<ConnectionSlots>(64, 32);
    Session session{pool, board, RemoteAddress{boost::asio::ip::make_address("127.0.0.1"), 1}, slots};
    Clock::time_point now = Clock::time_point{} + 1000h;
    Bench() {
        session.set_clock([this] { return now; });
    }
    // n shares, the last one `span` after the others; the result of the last step.
    bool shares(std::uint32_t n, Clock::duration span) {
        bool changed = false;
        for (std::uint32_t i = 1; i <= n; ++i) {
            if (i == n) now += span;
            changed = session.retarget();
        }
        return changed;
    }
};

TEST(SessionRetarget, StepsOnAnInjectedClock) {
    const struct {
        const char* label;
        std::uint32_t shares;
        Clock::duration span;
        bool changed;
        double difficulty;
    } cases[] = {
        {"29 shares in 59 s: the window runs on", 29, 59s, false, 1024},
        {"30 shares at t = 0: ratio 4", 30, 0s, true, 4096},
        {"30 shares in 10 s: ratio 30 capped at 4", 30, 10s, true, 4096},
        {"1 share after 120 s: quartered", 1, 120s, true, 256},
        {"30 shares in 300 s: ratio 1, no change", 30, 300s, false, 1024},
        {"7 shares in 100 s: ratio 0.7 stays", 7, 100s, false, 1024},
        {"14 shares in 100 s: ratio 1.4 stays", 14, 100s, false, 1024},
        {"6 shares in 100 s: ratio 0.6 scales", 6, 100s, true, 614.4},
        {"30 shares in 150 s: ratio 2 doubles", 30, 150s, true, 2048},
    };
    for (const auto& c : cases) {
        Bench bench;
        EXPECT_EQ(bench.shares(c.shares, c.span), c.changed) << c.label;
        EXPECT_DOUBLE_EQ(bench.session.difficulty(), c.difficulty) << c.label;
    }
}

TEST(SessionRetarget, WindowRestartsAndClampsAtOne) {
    Bench bench;
    // 30 shares in 300 s: no change, but a new window starts, so one share
    // 59 s later does not end it.
    EXPECT_FALSE(bench.shares(30, 300s));
    EXPECT_FALSE(bench.shares(1, 59s));
    for (int i = 0; i < 8; ++i) bench.shares(1, 240s);
    EXPECT_EQ(bench.session.difficulty(), 1.0);
    EXPECT_FALSE(bench.shares(1, 240s));
}

// A job of the board for `parent`; a new object each call, as each pass of
// the board makes.
SharedJob job_on(const Hash32& parent) {
    consensus::HeartbeatBlock block;
    auto& h = block.header;
    h.network = std::string(consensus::chain_params().network_id);
    h.height = 400;
    h.parent = parent;
    h.timestamp = 1'800'000'000;
    h.miner_public_key = Hash32{7, 7, 7};
    h.block_version = 0x20000000;
    h.post_state_root = Hash32{9};
    return std::make_shared<Job>(Job::from_template(std::move(block)));
}

// The "mining.notify" lines among `lines`, by their clean flag.
std::vector<bool> notifies(const std::vector<std::string>& lines) {
    std::vector<bool> clean;
    for (const auto& line : lines) {
        if (line.find("\"mining.notify\"") == std::string::npos) continue;
        clean.push_back(line.find("true]") != std::string::npos);
    }
    return clean;
}

// The board's pass can land between authorize's subscription and its fetch
// of the job, so authorize already sent the pass's job when the update of
// that pass reaches the session: sending it again as clean work would drop
// the job the miner is working on and turn its shares stale.
TEST(SessionWork, AnUpdateSendsOnlyAJobNotSentYet) {
    runtime::Runtime rt{1};
    Bench bench;
    bench.pool.put_miner(bench.session.id(), MinerStats{});
    const Hash32 address{0xab, 0xcd};
    const Hash32 tip{0x11};
    const auto send = [&](const std::string& line) {
        auto request = decode_line(line);
        EXPECT_TRUE(request && *request) << line;
        return rt.block_on(bench.session.handle_message((*request)->root()));
    };
    send(R"({"id":1,"method":"mining.subscribe","params":["test/1"]})");
    rt.block_on(bench.board->post(tip, address, job_on(tip)));
    std::string user;
    for (auto b : address) user += "0123456789abcdef"[b >> 4], user += "0123456789abcdef"[b & 15];
    const auto authorized = send(R"({"id":2,"method":"mining.authorize","params":[")" + user + R"("]})");
    EXPECT_EQ(notifies(authorized), std::vector<bool>{true});

    // The update of the pass whose job authorize sent.
    EXPECT_TRUE(rt.block_on(bench.session.new_work(true, true)).empty());
    EXPECT_TRUE(rt.block_on(bench.session.new_work(false, true)).empty());
    // A later pass's job is sent, clean as the update says.
    rt.block_on(bench.board->post(tip, address, job_on(tip)));
    EXPECT_EQ(notifies(rt.block_on(bench.session.new_work(false, true))), std::vector<bool>{false});
    rt.block_on(bench.board->post(Hash32{0x22}, address, job_on(Hash32{0x22})));
    EXPECT_EQ(notifies(rt.block_on(bench.session.new_work(true, true))), std::vector<bool>{true});
    // Work asked for by the session itself is sent even when it is the same job.
    EXPECT_EQ(notifies(rt.block_on(bench.session.new_work(false))), std::vector<bool>{false});
}

TEST(LineFramer, SplitsLimitsAndStripsLineEnds) {
    LineFramer framer(16);
    std::size_t taken = 0;
    EXPECT_EQ(framer.take("abc\r\n\r\ndef", taken), LineFramer::Step::line);
    EXPECT_EQ(taken, 5u);
    EXPECT_EQ(framer.take_line(), "abc");
    EXPECT_EQ(framer.take("\r\n", taken), LineFramer::Step::line);
    EXPECT_EQ(framer.take_line(), "");
    EXPECT_EQ(framer.take(std::string(15, 'x'), taken), LineFramer::Step::need_more);
    EXPECT_EQ(framer.take("\n", taken), LineFramer::Step::line);  // 16 bytes with the line feed
    EXPECT_EQ(framer.take_line(), std::string(15, 'x'));
    EXPECT_EQ(framer.take(std::string(16, 'x'), taken), LineFramer::Step::need_more);
    EXPECT_EQ(framer.take("y", taken), LineFramer::Step::too_long);
}

TEST(DecodeLine, ErrorsAndBlankLines) {
    EXPECT_FALSE(*decode_line(" \t\xC2\xA0 "));
    const auto bad_utf8 = decode_line("{\"id\":\xff}");
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().message(), "Stratum line is not UTF-8");
    const auto deep = decode_line(std::string(10000, '['));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "decoding Stratum message");
    const auto two = decode_line("{} {}");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "decoding Stratum message");
}

TEST(StratumMessages, ShapesAndKeyOrder) {
    const auto request = *decode_line(R"({"id":{"z":[1,{"y":2,"x":-1}],"a":"t","a":0.5}})");
    const auto id = (*request).root().find("id");
    EXPECT_EQ(reply_true(id), R"({"error":null,"id":{"a":0.5,"z":[1,{"x":-1,"y":2}]},"result":true})");
    EXPECT_EQ(error_reply(std::nullopt, 23, "Low difficulty share"),
              R"({"error":[23,"Low difficulty share",null],"id":null,"result":null})");
    EXPECT_EQ(notification("mining.set_difficulty", [](json::Writer& w) { w.floating(1024.0); }),
              R"({"id":null,"method":"mining.set_difficulty","params":[1024.0]})");
}

}  // namespace
}  // namespace ozra::app::stratum_pool::test
