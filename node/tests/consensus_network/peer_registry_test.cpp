/*
 * Checks the registry that tracks configured and discovered peers, live sessions, session nonces
 * and claims on remote addresses. Tests that expect connect or disconnect commands use Running,
 * which installs a command sender that logs each command as text, so effects and their order can
 * be compared directly. Others use a bare registry, which has no sender and therefore refuses
 * discovery. Sessions are named by direction and address, as in "outbound:host:port", and several
 * checks rely on that key to find the target behind a session.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapters/consensus_network/peer_registry.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_network {
namespace {

// Dereferences the parse result unchecked, so it must be given valid text.
PeerAddress addr(const char* text) { return *PeerAddress::from_str(text); }

// A registry with a running command queue whose sends are recorded as text.
struct Running {
    PeerRegistry registry;
    std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
    Running() {
        // The sender holds its own shared_ptr to the log. `registry` is declared first and so
        // destroyed after `sent`, and this copy keeps the log alive until then. Returning true
        // reports the command as accepted.
        registry.set_command_sender([log = sent](PeerCommand c) {
            if (auto* connect = std::get_if<ConnectCommand>(&c)) log->push_back("connect " + connect->address.text());
            else log->push_back("disconnect " + std::get<DisconnectCommand>(c).address.text());
            return true;
        });
    }
    bool discover(const char* text, std::optional<PeerAddress> advertised = std::nullopt) {
        return registry.discover_target(addr(text), advertised);
    }
};

TEST(PeerRegistry, DiscoveryLimitsAndNetgroups) {
    Running r;
    EXPECT_TRUE(r.discover("203.0.113.5:9444"));
    EXPECT_FALSE(r.discover("203.0.200.9:9444"));  // same /16
    EXPECT_TRUE(r.discover("198.51.0.9:9444"));
    EXPECT_TRUE(r.discover("host1.example:1"));
    EXPECT_TRUE(r.discover("host2.example:1"));  // host names have no netgroup
    // With the four accepted above these make eight discovered targets, each IP in a /16 of its
    // own, so the next refusal can only come from the count.
    for (const char* a : {"1.1.0.1:1", "2.1.0.1:1", "3.1.0.1:1", "4.1.0.1:1"}) EXPECT_TRUE(r.discover(a)) << a;
    EXPECT_FALSE(r.discover("5.1.0.1:1"));  // ninth, even from a new netgroup
    EXPECT_TRUE(r.registry.forget_discovered(addr("1.1.0.1:1")));
    EXPECT_TRUE(r.discover("5.1.0.1:1"));
    EXPECT_EQ(r.sent->back(), "connect 5.1.0.1:1");
    EXPECT_NE(std::find(r.sent->begin(), r.sent->end(), "disconnect 1.1.0.1:1"), r.sent->end());
}

TEST(PeerRegistry, DiscoveryRefusals) {
    Running r;
    // Targets that are already present, whatever their source, are not discovered a second time.
    r.registry.put_target(new_target(addr("s.example:1"), "startup"));
    r.registry.put_target(new_target(addr("8.8.8.8:1"), "added"));
    EXPECT_FALSE(r.discover("s.example:1"));
    EXPECT_FALSE(r.discover("8.8.8.8:1"));
    EXPECT_FALSE(r.discover("me.example:1", addr("me.example:1")));
    // The address is taken from the session key: own.example:1 then counts as this node itself and
    // is refused until forget_own_address lifts the mark.
    r.registry.mark_own_session("outbound:own.example:1");
    EXPECT_FALSE(r.discover("own.example:1"));
    r.registry.forget_own_address(addr("own.example:1"));
    EXPECT_TRUE(r.discover("own.example:1"));
    ASSERT_FALSE(r.registry.claim_outbound_remote(*IpSocketAddress::parse("[::ffff:9.9.9.9]:3"), addr("x.example:3")));
    EXPECT_FALSE(r.discover("9.9.9.9:3"));  // already reached through another target
    // Only discovered targets can be forgotten this way; a startup target stays.
    EXPECT_FALSE(r.registry.forget_discovered(addr("s.example:1")));

    // With no command sender installed, discovery fails and must not leave behind a target that
    // nobody would connect to.
    PeerRegistry stopped;
    EXPECT_FALSE(stopped.discover_target(addr("7.7.7.7:1"), std::nullopt));
    EXPECT_TRUE(stopped.targets().empty());
    EXPECT_EQ(stopped.command_sender().error().message(), "the P2P network is not running");
}

TEST(PeerRegistry, HelloPeersUseTheBudget) {
    Running r;
    std::size_t budget = 2;
    r.registry.discover_hello_peers({"10.0.0.1:1", "host.example:1", "8.8.8.8:0", "[fe80::1]:1", "1.1.1.1:1",
                                     "2.2.2.2:1", "3.3.3.3:1"},
                                    std::nullopt, budget);
    EXPECT_EQ(budget, 0u);
    EXPECT_EQ(*r.sent, (std::vector<std::string>{"connect 1.1.1.1:1", "connect 2.2.2.2:1"}));

    Running mapped;
    std::size_t one = 1;
    // The mapped form is reduced to plain IPv4 before it becomes a target.
    mapped.registry.discover_hello_peers({"[::ffff:4.4.4.4]:5"}, std::nullopt, one);
    EXPECT_EQ(*mapped.sent, (std::vector<std::string>{"connect 4.4.4.4:5"}));

    Running ninth;
    std::size_t many = 5;
    ninth.registry.discover_hello_peers({"1:1", "2:2", "3:3", "4:4", "5:5", "6:6", "7:7", "8:8", "9.9.9.9:9"},
                                        std::nullopt, many);
    EXPECT_TRUE(ninth.sent->empty());  // only the first eight entries are looked at
}

TEST(PeerRegistry, SessionHeights) {
    PeerRegistry registry;
    registry.insert_session("inbound:1.2.3.4:5", ConnectedPeer{"1.2.3.4:5", "inbound", 1, {}, {}, false});
    Hash32 twelve{};
    twelve[0] = 0xAB;
    Hash32 ten{};
    ten[0] = 0x01;
    registry.update_hello("inbound:1.2.3.4:5", 12, twelve);
    // A block below the known height changes nothing: the height stays 12 and the hash stays that
    // of the Hello.
    registry.observe_block("inbound:1.2.3.4:5", 10, ten);
    EXPECT_EQ(registry.connected()[0].heartbeat_height, 12u);
    EXPECT_EQ(registry.connected()[0].tip_hash->substr(0, 4), "ab00");
    // An equal height does not replace the hash either: it still reads "ab00", where `ten` would
    // give "0100". Only a higher block, such as 13 below, moves the height.
    registry.observe_block("inbound:1.2.3.4:5", 12, ten);
    EXPECT_EQ(registry.connected()[0].tip_hash->substr(0, 4), "ab00");
    registry.observe_block("inbound:1.2.3.4:5", 13, ten);
    EXPECT_EQ(registry.connected()[0].heartbeat_height, 13u);
    // A Hello is the peer's own statement and overwrites the height even downwards, here from 13
    // to 5.
    registry.update_hello("inbound:1.2.3.4:5", 5, twelve);
    EXPECT_EQ(registry.connected()[0].heartbeat_height, 5u);
    registry.update_syncing("inbound:1.2.3.4:5", true);
    EXPECT_TRUE(registry.connected()[0].syncing);
    registry.disconnect("inbound:1.2.3.4:5");
    EXPECT_TRUE(registry.connected().empty());
}

TEST(PeerRegistry, KnownPeersForHello) {
    PeerRegistry registry;
    // 129 bytes: never offered, so the node's own Hello keeps its shape.
    const std::string long_address = std::string(124, 'h') + ":9444";
    registry.put_target(new_target(addr(long_address.c_str()), "added"));
    for (int i = 0; i < 10; ++i) {
        const std::string a = "p" + std::to_string(i) + ".example:1";
        registry.put_target(new_target(addr(a.c_str()), "added"));
        // Verification goes by session key, so the prefix and the address must match the target
        // exactly.
        registry.verify_outbound("outbound:" + a);
    }
    // Verified like the others, so only its length keeps it out. It would sort ahead of the "p"
    // names and show up as the first entry.
    registry.verify_outbound("outbound:" + long_address);
    registry.put_target(new_target(addr("unverified.example:1"), "added"));
    // The peer behind the session is left out of its own list: p0 is skipped, nine remain, and the
    // cap of eight applies. The inbound session below matches no target, so its list starts at p0.
    auto from_x = registry.known_peers_for_hello("outbound:p0.example:1");
    EXPECT_EQ(from_x.size(), 8u);
    EXPECT_EQ(from_x.front(), "p1.example:1");
    auto inbound = registry.known_peers_for_hello("inbound:1.2.3.4:5");
    EXPECT_EQ(inbound.front(), "p0.example:1");
    for (const auto& p : inbound) EXPECT_LE(p.size(), 128u);
}

TEST(PeerRegistry, NoncesLeaveWithTheirSession) {
    PeerRegistry registry;
    // Held in an optional so that reset() can destroy it early: destroying the SessionNonce is
    // what removes its value from the registry.
    std::optional<SessionNonce> a(registry.open_session_nonce());
    SessionNonce b = registry.open_session_nonce();
    EXPECT_NE(a->value(), b.value());
    // Copied out first, because `a` holds nothing after the reset.
    const std::uint64_t value = a->value();
    EXPECT_TRUE(registry.is_own_nonce(value));
    a.reset();
    EXPECT_FALSE(registry.is_own_nonce(value));
    EXPECT_TRUE(registry.is_own_nonce(b.value()));
}

TEST(PeerRegistry, OperatorChanges) {
    test::TempDir dir;
    Running r;
    r.registry.set_saved_peers_path(dir / "peers.json");
    r.discover("d.example:1");
    // A discovered target counts as present too, so adding it by hand is refused.
    auto again = r.registry.add_target(addr("d.example:1"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "d.example:1 is already a configured peer");
    // Sixteen startup and sixteen added targets reach the limit of 32. The discovered d.example:1
    // is also present but does not count, or the last add in the loop would already fail.
    for (int i = 0; i < 16; ++i) r.registry.put_target(new_target(addr(("s" + std::to_string(i) + ":1").c_str()), "startup"));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(r.registry.add_target(addr(("a" + std::to_string(i) + ":1").c_str())));
    auto full = r.registry.add_target(addr("extra:1"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().chain(), "at most 32 peers can be configured");
    // The refused address produced no connect command, so the last one is still that of a15.
    EXPECT_EQ(r.sent->back(), "connect a15:1");

    ASSERT_TRUE(r.registry.remove_target(addr("d.example:1")));
    EXPECT_EQ(r.sent->back(), "disconnect d.example:1");
    EXPECT_EQ(r.registry.remove_target(addr("d.example:1")).error().chain(), "d.example:1 is not a configured peer");
}

TEST(PeerRegistry, FailedWriteUndoesTheChange) {
    test::TempDir dir;
    Running r;
    // The directory "missing" is never created, so writing the saved peers fails for both the add
    // and the remove.
    r.registry.set_saved_peers_path(dir / "missing" / "peers.json");
    r.registry.put_target(new_target(addr("a.example:1"), "added"));
    // Comparing the whole JSON catches a changed field as well as a missing or extra target.
    const std::string before = targets_json(r.registry.targets());
    auto added = r.registry.add_target(addr("b.example:1"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "writing saved peers");
    EXPECT_EQ(targets_json(r.registry.targets()), before);
    ASSERT_FALSE(r.registry.remove_target(addr("a.example:1")));
    EXPECT_EQ(targets_json(r.registry.targets()), before);
    // Neither failed change reached the network, and put_target on its own sends no command.
    EXPECT_TRUE(r.sent->empty());
}

TEST(PeerRegistry, RemoteClaims) {
    PeerRegistry registry;
    registry.put_target(new_target(addr("d.example:1"), "discovered"));
    registry.put_target(new_target(addr("a.example:1"), "added"));
    const auto remote = *IpSocketAddress::parse("1.2.3.4:1");
    // An empty result grants the claim, so a.example:1 now holds this remote.
    EXPECT_FALSE(registry.claim_outbound_remote(remote, addr("a.example:1")));
    // A discovered target that reaches a remote already held gets the holder's address back, which
    // tells the caller that the connection is a duplicate.
    EXPECT_EQ(registry.claim_outbound_remote(remote, addr("d.example:1")), addr("a.example:1"));
    EXPECT_FALSE(registry.claim_outbound_remote(remote, addr("b.example:1")));  // not discovered: claim stays
    registry.release_outbound_remote(remote, addr("d.example:1"));  // not the owner
    EXPECT_EQ(registry.claim_outbound_remote(remote, addr("d.example:1")), addr("a.example:1"));
    // The mapped form releases the claim made with the plain address, and this time the owner
    // asks, so d.example:1 gets the remote next.
    registry.release_outbound_remote(*IpSocketAddress::parse("[::ffff:1.2.3.4]:1"), addr("a.example:1"));
    EXPECT_FALSE(registry.claim_outbound_remote(remote, addr("d.example:1")));
}

TEST(PeerRegistry, StartupTargets) {
    PeerRegistry registry;
    // The first list becomes "startup" targets, the second "added". Repeats collapse, a.example:1
    // stays "startup" although it is in both lists, and the output is ordered by address, not by
    // input.
    registry.load_targets({addr("b.example:1"), addr("a.example:1"), addr("b.example:1")},
                          {addr("a.example:1"), addr("c.example:1"), addr("c.example:1")});
    EXPECT_EQ(targets_json(registry.targets()),
              "[{\"address\":\"a.example:1\",\"source\":\"startup\",\"connected\":false,\"last_attempt\":null,"
              "\"last_error\":null},{\"address\":\"b.example:1\",\"source\":\"startup\",\"connected\":false,"
              "\"last_attempt\":null,\"last_error\":null},{\"address\":\"c.example:1\",\"source\":\"added\","
              "\"connected\":false,\"last_attempt\":null,\"last_error\":null}]");
}

}  // namespace
}  // namespace ozra::adapters::consensus_network
