// The session's variable-difficulty step on a clock moved by hand, and the
// pieces of a connection that need no socket.

#include <gtest/gtest.h>

#include <memory>

#include "app/stratum_pool/session.hpp"
#include "app/stratum_pool/stratum_lines.hpp"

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
