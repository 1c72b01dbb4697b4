#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_network/inbound_limiter.hpp"
#include "base/siphash.hpp"

namespace ozra::adapters::consensus_network {
namespace {

using std::chrono::seconds;
using Acquired = InboundLimiter::Acquired;

IpAddress ip(const std::string& text) {
    const std::string socket = text.find(':') == std::string::npos ? text + ":1" : "[" + text + "]:1";
    return IpSocketAddress::parse(socket)->ip;
}

const Instant t0{std::chrono::hours(1)};

TEST(SipHash, ReferenceVectors) {
    SipKey key;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> message;
    for (int i = 0; i < 15; ++i) message.push_back(static_cast<std::uint8_t>(i));
    // The published SipHash-2-4 vectors of the 15-byte and the empty message.
    EXPECT_EQ(siphash(key, message, 2, 4), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash(key, {}, 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_NE(siphash13(key, message), siphash(key, message, 2, 4));
}

TEST(InboundLimiter, PerAddressSessionLimit) {
    auto limiter = InboundLimiter::create();
    std::vector<std::optional<Acquired>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(InboundLimiter::acquire_at(limiter, ip("127.1.0.1"), t0 + seconds(i * 10)));
        ASSERT_TRUE(held.back()) << i;
    }
    EXPECT_FALSE(InboundLimiter::acquire_at(limiter, ip("127.1.0.1"), t0 + seconds(100)));
    EXPECT_FALSE(InboundLimiter::acquire_at(limiter, ip("::ffff:127.1.0.1"), t0 + seconds(100)));
    EXPECT_TRUE(InboundLimiter::acquire_at(limiter, ip("127.1.0.2"), t0 + seconds(100)));  // another address
    EXPECT_TRUE(InboundLimiter::acquire_at(limiter, ip("::127.1.0.1"), t0 + seconds(100)));  // compatible form differs
    held.front().reset();
    EXPECT_EQ(limiter->active_of(ip("127.1.0.1")), 7u);
    EXPECT_TRUE(InboundLimiter::acquire_at(limiter, ip("::ffff:127.1.0.1"), t0 + seconds(100)));
}

TEST(InboundLimiter, AdmissionsPerWindow) {
    auto limiter = InboundLimiter::create();
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(InboundLimiter::acquire_at(limiter, ip("127.1.0.1"), t0 + std::chrono::milliseconds(i * 100)));
    // Refusals inside the window leave no trace.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(InboundLimiter::acquire_at(limiter, ip("127.1.0.1"), t0 + seconds(9)));
    EXPECT_FALSE(InboundLimiter::acquire_at(limiter, ip("127.1.0.1"), t0 + seconds(10) - std::chrono::milliseconds(1)));
    EXPECT_TRUE(InboundLimiter::acquire_at(limiter, ip("127.1.0.1"), t0 + seconds(10)));  // the oldest expired
    EXPECT_FALSE(InboundLimiter::acquire_at(limiter, ip("127.1.0.1"), t0 + seconds(10)));
    EXPECT_TRUE(InboundLimiter::acquire_at(limiter, ip("127.1.0.1"), t0 + seconds(10) + std::chrono::milliseconds(100)));
}

TEST(InboundLimiter, Netgroups) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"203.0.113.7", "203.0.200.1", true},
        {"203.0.113.7", "203.1.113.7", false},
        {"2001:db8:1::1", "2001:db8:ffff::2", true},
        {"2001:db8::1", "2001:db9::1", false},
        {"10.0.0.0", "::a00:0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(netgroup_address(ip(c.a)) == netgroup_address(ip(c.b)), c.same) << c.a << " " << c.b;
}

// Admits `groups.size()` sessions, one second apart (or at the given instants),
// each from its own address inside the netgroup 127.<group>.0.0/16.
struct Crowd {
    std::shared_ptr<InboundLimiter> limiter = InboundLimiter::create();
    std::vector<std::optional<Acquired>> sessions;
    void admit(int group, Instant at) {
        const int n = static_cast<int>(sessions.size());
        const std::string address =
            "127." + std::to_string(group) + "." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1);
        sessions.push_back(InboundLimiter::acquire_at(limiter, ip(address), at));
        ASSERT_TRUE(sessions.back()) << n;
    }
};

TEST(InboundLimiter, CeilingEvictsExactlyOne) {
    Crowd crowd;
    for (int i = 0; i < 127; ++i) crowd.admit(1 + i % 10, t0 + seconds(i));
    crowd.admit(1, t0 + seconds(127));
    for (const auto& s : crowd.sessions) EXPECT_EQ(s->eviction.state(), EvictionReceiver::State::waiting);
    EXPECT_EQ(crowd.limiter->session_count(), 128u);

    const auto victim = crowd.limiter->eviction_candidate();
    ASSERT_TRUE(victim);
    bool woken = false;
    crowd.sessions[*victim]->eviction.on_change([&] { woken = true; });
    crowd.admit(11, t0 + seconds(200));
    EXPECT_EQ(crowd.limiter->session_count(), 128u);
    EXPECT_TRUE(woken);
    EXPECT_FALSE(crowd.limiter->has_session(*victim));
    for (std::size_t id = 0; id < 128; ++id)
        EXPECT_EQ(crowd.sessions[id]->eviction.state(),
                  id == *victim ? EvictionReceiver::State::fired : EvictionReceiver::State::waiting);

    // The evicted session's permit, dropped later, changes nothing.
    const std::size_t victim_group = *victim == 127 ? 1 : 1 + *victim % 10;
    const IpAddress victim_ip = ip("127." + std::to_string(victim_group) + ".0." + std::to_string(*victim + 1));
    const std::size_t active_before = crowd.limiter->active_of(victim_ip);
    crowd.sessions[*victim].reset();
    EXPECT_EQ(crowd.limiter->session_count(), 128u);
    EXPECT_EQ(crowd.limiter->active_of(victim_ip), active_before);

    // A session that simply ends closes its signal without firing it.
    auto& last = crowd.sessions[3];
    EvictionReceiver receiver = last->eviction;
    last.reset();
    EXPECT_EQ(receiver.state(), EvictionReceiver::State::closed);
}

TEST(InboundLimiter, EvictionChoiceFollowsTheProtections) {
    // Groups 1..4 each open with one old session (ids 0..3): whatever the hash
    // order, these are the netgroups' oldest and are kept. Of ids 4..127,
    // id 127 brought a block; of the rest (4..126) the 61 oldest are kept, so
    // 65..126 remain: 65..99 in group 1 (35), 100..126 in group 3 (27).
    Crowd crowd;
    for (int g = 1; g <= 4; ++g) crowd.admit(g, t0 + seconds(g));
    for (int id = 4; id < 128; ++id) crowd.admit(id >= 100 ? 3 : 1, t0 + seconds(10 + id));
    crowd.limiter->record(127, true, false, t0 + seconds(500));
    EXPECT_EQ(crowd.limiter->eviction_candidate(), 99u);
    // A session that brought transactions is kept as well; group 1 stays the
    // most crowded.
    crowd.limiter->record(126, false, true, t0 + seconds(501));
    EXPECT_EQ(crowd.limiter->eviction_candidate(), 99u);
}

TEST(InboundLimiter, EqualGroupsPickTheNewestMember) {
    // ids 0..3 open groups 1..4; of 4..127 the 62 oldest (4..65) are kept;
    // 66..96 in group 1 and 97..127 in group 2, 31 each. Ids 126 and 127 share
    // one instant: the higher id goes.
    Crowd crowd;
    for (int g = 1; g <= 4; ++g) crowd.admit(g, t0 + seconds(g));
    for (int id = 4; id < 128; ++id) crowd.admit(id >= 97 ? 2 : 1, t0 + seconds(10 + std::min(id, 126)));
    EXPECT_EQ(crowd.limiter->eviction_candidate(), 127u);
}

TEST(InboundLimiter, RecentBlocksAreProtected) {
    // Five block-bringers among the young sessions: the four newest blocks are
    // kept, the fifth (oldest block) is the youngest session left and goes.
    Crowd crowd;
    for (int g = 1; g <= 4; ++g) crowd.admit(g, t0 + seconds(g));
    for (int id = 4; id < 128; ++id) crowd.admit(1, t0 + seconds(10 + id));
    for (int k = 0; k < 5; ++k) crowd.limiter->record(123 + k, true, false, t0 + seconds(1000 - k));
    // Blocks at 1000..996 for ids 123..127: ids 123..126 kept, 127 left with
    // its older block; after keeping 60 of the remaining 120, 127 is newest.
    EXPECT_EQ(crowd.limiter->eviction_candidate(), 127u);
    crowd.limiter->record(127, true, false, t0 + seconds(2000));
    // Now 126 holds the oldest block and is the youngest session left.
    EXPECT_EQ(crowd.limiter->eviction_candidate(), 126u);
}

TEST(InboundLimiter, PruneDropsIdleHosts) {
    auto limiter = InboundLimiter::create();
    for (int i = 0; i < 1024; ++i) {
        const std::string address = "127." + std::to_string(1 + i / 250) + ".0." + std::to_string(i % 250 + 1);
        ASSERT_TRUE(InboundLimiter::acquire_at(limiter, ip(address), t0));
    }
    EXPECT_EQ(limiter->host_count(), 1024u);
    EXPECT_EQ(limiter->session_count(), 0u);
    ASSERT_TRUE(InboundLimiter::acquire_at(limiter, ip("127.9.9.9"), t0 + seconds(10)));
    EXPECT_EQ(limiter->host_count(), 1u);
}

}  // namespace
}  // namespace ozra::adapters::consensus_network
