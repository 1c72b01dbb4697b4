/*
 * Opens real loopback connections from chosen 127.x addresses until the node is full, then checks
 * which session one more connection displaces. The two helpers link both ends: a client socket's
 * own address and port is the string under which the node's registry lists that peer.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "network_service/service_harness.hpp"

namespace ozra::app::network_service::test {
namespace {

using namespace std::chrono_literals;

std::string local_address_of(const RawSocket& socket) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &size);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

bool listed(ServiceNode& node, const std::string& address) {
    for (const auto& peer : node.service->registry().connected())
        if (peer.address == address) return true;
    return false;
}

// 128 idle inbound sessions: seven netgroups of eight sessions each, then 71
// sessions of one crowded netgroup, then one lone newcomer. The 129th
// connection evicts the newest session of the crowded netgroup: not the
// newest session of all, not the oldest, and not one of a small netgroup.
TEST(Eviction, TheCeilingReplacesTheNewestSessionOfTheMostCrowdedNetgroup) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, {});
    NetworkTimings t = test_timings();
    // The clients never send a line, so a short first-line deadline could close sessions before
    // the eviction does.
    t.read.first_line = 600s;
    a.start({}, t);
    std::vector<std::string> sources;
    for (int group = 11; group <= 17; ++group)
        for (int i = 0; i < 8; ++i) sources.push_back("127." + std::to_string(group) + ".0.1");
    for (int i = 0; i < 71; ++i) sources.push_back("127.20.0." + std::to_string(1 + i / 8));
    sources.push_back("127.50.0.1");
    ASSERT_EQ(sources.size(), 128u);

    std::vector<std::unique_ptr<RawSocket>> sessions;
    for (const std::string& source : sources) {
        sessions.push_back(std::make_unique<RawSocket>(a.port(), source));
        std::string pending;
        // Waiting for each Hello before the next connect makes the order of admission follow the
        // index.
        ASSERT_TRUE(read_envelope_of(*sessions.back(), HELLO, pending)) << source;
    }
    rt_test::await_condition([&] { return a.service->registry().connected().size() == 128; }, "128 sessions");
    EXPECT_EQ(a.service->limiter()->session_count(), 128u);

    // Indices 56 to 126 are the crowded netgroup, so 126 is its newest session.
    const std::string victim = local_address_of(*sessions[126]);
    RawSocket newcomer(a.port(), "127.60.0.1");
    std::string pending;
    ASSERT_TRUE(read_envelope_of(newcomer, HELLO, pending));
    EXPECT_TRUE(sessions[126]->read_until_closed().closed);
    // The client can see the close before the registry drops the record, hence the wait before
    // counting.
    rt_test::await_condition([&] { return !listed(a, victim); }, "the victim's record removed");
    EXPECT_EQ(a.service->registry().connected().size(), 128u);
    EXPECT_EQ(a.service->limiter()->session_count(), 128u);
    // Survivors: the oldest of all, the crowded netgroup's oldest and second newest, and the
    // newest before the newcomer.
    for (std::size_t i : {std::size_t{0}, std::size_t{56}, std::size_t{125}, std::size_t{127}})
        EXPECT_TRUE(listed(a, local_address_of(*sessions[i]))) << "session " << i;
    a.stop();
}

}  // namespace
}  // namespace ozra::app::network_service::test
