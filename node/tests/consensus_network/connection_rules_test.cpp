/*
 * Checks the timing, size and address rules of a connection as pure calculations, with no sockets
 * and no waiting. Instants are passed in by hand, so deadlines compare exactly, and addresses are
 * parsed from text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapters/consensus_network/connection_rules.hpp"

namespace ozra::adapters::consensus_network {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionDeadlines, FirstLineIdleAndMidLine) {
    const ConnectionDeadlines::Instant t0{std::chrono::hours(1)};
    ConnectionDeadlines d(t0);
    EXPECT_EQ(d.round_deadline(t0 + 1s, false), t0 + 20s);
    // A line that starts near the end of the first 20 s still has to finish by then.
    EXPECT_EQ(d.round_deadline(t0 + 19s, true), t0 + 20s);
    // Completing a line ends the 20 s rule and starts the idle time from that instant: 19 + 1800 =
    // 1819 s.
    d.line_completed(t0 + 19s);
    EXPECT_EQ(d.round_deadline(t0 + 20s, false), t0 + 19s + 1800s);
    // A line started later gets 300 s from its first bytes, counted once.
    EXPECT_EQ(d.round_deadline(t0 + 100s, true), t0 + 400s);
    EXPECT_EQ(d.round_deadline(t0 + 350s, true), t0 + 400s);
    d.line_completed(t0 + 390s);
    // An idle deadline sooner than a new line's 300 s wins.
    EXPECT_EQ(d.round_deadline(t0 + 2000s, true), t0 + 2190s);
    // Idle time now runs to 3900 s, so the new line's own limit, 2101 + 300 = 2401 s, comes first.
    d.line_completed(t0 + 2100s);
    EXPECT_EQ(d.round_deadline(t0 + 2101s, true), t0 + 2401s);
}

TEST(ConnectionDeadlines, LineLimits) {
    EXPECT_EQ(line_limit(false), 16384u);
    EXPECT_EQ(line_limit(true), 8388608u);
}

TEST(ListenAddress, OnlyTheRemoteIpIsDialledBack) {
    struct Case {
        const char* remote;
        const char* listen_addr;
        std::optional<std::string> expected;
    };
    // An unspecified listen address takes the remote's IP, and an IPv4-mapped one is reduced to
    // plain IPv4. The last row shows the zone %3 dropped from the result.
    const Case cases[] = {
        {"8.8.8.8:5000", "8.8.8.8:9444", "8.8.8.8:9444"},
        {"8.8.8.8:5000", "0.0.0.0:9444", "8.8.8.8:9444"},
        {"[::ffff:8.8.8.8]:5000", "[::ffff:8.8.8.8]:9444", "8.8.8.8:9444"},
        {"[::ffff:8.8.8.8]:5000", "[::]:9444", "8.8.8.8:9444"},
        {"8.8.8.8:5000", "9.9.9.9:9444", std::nullopt},
        {"8.8.8.8:5000", "8.8.8.8:0", std::nullopt},
        {"8.8.8.8:5000", "node.example:9444", std::nullopt},
        {"127.1.0.1:5000", "127.1.0.1:9444", std::nullopt},
        {"[::1]:5000", "[::1]:9444", std::nullopt},
        {"0.0.0.0:5000", "0.0.0.0:9444", std::nullopt},
        {"[2001:4860::1]:5000", "[2001:4860::1]:9444", "[2001:4860::1]:9444"},
        {"[fe80::1%3]:5000", "[::]:9444", "[fe80::1]:9444"},
    };
    for (const Case& c : cases) {
        const auto remote = IpSocketAddress::parse(c.remote);
        ASSERT_TRUE(remote) << c.remote;
        // Only the remote's IP is passed, so port 5000 can't leak into the result; the port comes
        // from listen_addr.
        const auto got = listen_address_candidate(remote->ip, c.listen_addr);
        EXPECT_EQ(got ? std::optional<std::string>(got->text()) : std::nullopt, c.expected)
            << c.remote << " " << c.listen_addr;
    }
}

}  // namespace
}  // namespace ozra::adapters::consensus_network
