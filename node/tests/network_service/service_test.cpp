#include <gtest/gtest.h>

#include <fstream>

#include "adapters/consensus_network/saved_peers.hpp"
#include "consensus/hashing.hpp"
#include "network_service/service_harness.hpp"

namespace ozra::app::network_service::test {
namespace {

using consensus_node::test::address_of;
using consensus_node::test::keys;
using consensus_node::test::main_up_to;
using consensus_node::test::outputs_of;
using consensus_node::test::transfer;

const testing::ChainFixture& fixture() { return consensus_node::test::fixture(); }

void await_tip(ServiceNode& node, const Hash32& tip, const char* what) {
    rt_test::await_condition([&] { return node.tip() == tip; }, what);
}

bool holds_transaction(ServiceNode& node, const Hash32& id) {
    return with_node(node.rt, node.node, [&](consensus_node::Node& n) { return n.transaction_pool().contains(id); });
}

TEST(NetworkService, GenesisNodeSyncsToTheFixtureTip) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, fixture().main());
    ServiceNode b(rt, {}, "127.0.0.2");
    a.start();
    b.start({a.address()});
    await_tip(b, fixture().main_tip, "the genesis node's sync to the fixture tip");
    rt_test::await_condition([&] { return b.target(a.address())->verified; }, "the verified outbound target");
    const auto connected = a.service->registry().connected();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].direction, "inbound");
    b.stop();
    a.stop();
}

// A line of nodes a <- b <- c (each dials the one before). A block found at
// `a` goes to `b` in compact form; `b` announces its new tip by inventory and
// `c` fetches the block. A spy beside each hop sees the kind of announcement.
TEST(NetworkService, BlockAndTransactionTravelThreeNodes) {
    runtime::Runtime rt(4);
    const auto main = fixture().main();
    ServiceNode a(rt, main.first(main.size() - 1));
    ServiceNode b(rt, {}, "127.0.0.2");
    ServiceNode c(rt, {}, "127.0.0.3");
    a.start();
    b.start({a.address()});
    const Hash32 before = main[main.size() - 2].header.hash();
    // The third node joins once the second has the chain, so that the
    // second's Hello already tells it how far to go.
    await_tip(b, before, "the second node's sync");
    c.start({b.address()});
    await_tip(c, before, "the third node's sync");

    std::string after_a, after_b;
    RawSocket spy_a(a.port(), "127.10.0.1");
    RawSocket spy_b(b.port(), "127.11.0.1", b.ip);
    for (RawSocket* spy : {&spy_a, &spy_b}) {
        spy->send(line_of(p2p::Envelope{hello_at(before, main.size() - 1)}));
    }
    ASSERT_TRUE(read_envelope_of(spy_a, HELLO, after_a));
    ASSERT_TRUE(read_envelope_of(spy_b, HELLO, after_b));
    // The spies joined before anything is published; their Hello was taken
    // once the peer book lists them.
    rt_test::await_condition([&] { return a.sessions_from("127.10.0.1").size() == 1 &&
                                          b.sessions_from("127.11.0.1").size() == 1; },
                             "the spies' sessions");

    const consensus::HeartbeatBlock& found = main.back();
    ASSERT_TRUE(with_node(rt, a.node, [&](consensus_node::Node& n) {
        return *n.submit_block(found, consensus_node::test::NO_CLOCK);
    }));
    a.publisher().heartbeat(found);
    await_tip(b, fixture().main_tip, "the block's first hop");
    await_tip(c, fixture().main_tip, "the block's second hop");
    auto compact = read_envelope_of(spy_a, COMPACT_BLOCK, after_a);
    ASSERT_TRUE(compact);
    EXPECT_EQ(compact->get_if<p2p::CompactBlock>()->header.hash(), fixture().main_tip);
    auto inventory = read_envelope_of(spy_b, INVENTORY, after_b);
    ASSERT_TRUE(inventory);
    EXPECT_EQ(inventory->get_if<p2p::Inventory>()->block_hashes, std::vector<Hash32>{fixture().main_tip});

    // A transfer submitted at `a` reaches `c` through `b`.
    const auto funds = with_node(rt, a.node, [](consensus_node::Node& n) {
        return outputs_of(n.tip_state(), address_of(keys().miner));
    });
    ASSERT_FALSE(funds.empty());
    const consensus::Transaction tx = transfer(keys().miner, funds[0].first, funds[0].second.value,
                                               address_of(keys().recipient), 500'000, 1'000);
    const Hash32 id = consensus::transaction_id(tx);
    ASSERT_TRUE(with_node(rt, a.node, [&](consensus_node::Node& n) { return n.submit_transaction(tx).has_value(); }));
    a.publisher().transactions({tx});
    rt_test::await_condition([&] { return holds_transaction(c, id); }, "the transfer at the third node");
    EXPECT_TRUE(holds_transaction(b, id));
    auto relayed = read_envelope_of(spy_b, TRANSACTIONS, after_b);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->get_if<p2p::Transactions>()->transactions, std::vector<consensus::Transaction>{tx});
    c.stop();
    b.stop();
    a.stop();
}

TEST(NetworkService, ReconnectsAfterThePeerRestarts) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(10));
    ServiceNode b(rt, {}, "127.0.0.2");
    a.start();
    const std::uint16_t port = a.port();
    // The first retry overwrites the error of the ended connection: it comes
    // late enough that a loaded machine still sees that error first.
    NetworkTimings timings = test_timings();
    timings.outbound_retry = std::chrono::seconds(2);
    b.start({a.address()}, timings);
    const net::PeerAddress target = a.address();
    rt_test::await_condition([&] { return b.target(target)->connected; }, "the first connection");
    // Synchronised first, so that the peer leaves between two lines.
    await_tip(b, main_up_to(10).back().header.hash(), "the first sync");
    a.stop();
    // The error is read from the same look that saw the connection end.
    std::optional<net::PeerTarget> ended;
    rt_test::await_condition(
        [&] {
            ended = b.target(target);
            return !ended->connected;
        },
        "the end of the connection");
    EXPECT_EQ(ended->last_error, std::optional<std::string>("connection closed"));
    rt_test::await_condition([&] { return b.target(target)->last_error != "connection closed"; },
                             "a refused attempt while the peer is away");
    const auto refused_at = b.target(target)->last_attempt;
    a.start({}, test_timings(), port);
    rt_test::await_condition([&] { return b.target(target)->connected; }, "the reconnection");
    EXPECT_FALSE(b.target(target)->last_error);
    EXPECT_GE(b.target(target)->last_attempt, refused_at);
    b.stop();
    a.stop();
}

TEST(NetworkService, SavedPeersAreWrittenAndDialledAfterARestart) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(3));
    ServiceNode b(rt, {}, "127.0.0.2");
    a.start();
    const auto saved = b.dir / "peers.json";
    b.start({}, test_timings(), 0, saved);
    ASSERT_TRUE(b.service->add_peer(a.address()));
    EXPECT_EQ(ozra::test::read_file(saved), "[\n  \"" + a.address().text() + "\"\n]");
    rt_test::await_condition([&] { return b.target(a.address()) && b.target(a.address())->connected; },
                             "the added peer's connection");
    b.stop();

    b.start({}, test_timings(), 0, saved);
    auto restored = b.target(a.address());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->source, "added");
    rt_test::await_condition([&] { return b.target(a.address())->connected; }, "the saved peer's connection");
    await_tip(b, main_up_to(3).back().header.hash(), "the sync with the saved peer");
    ASSERT_TRUE(b.service->remove_peer(a.address()));
    EXPECT_EQ(ozra::test::read_file(saved), "[]");
    rt_test::await_condition([&] { return a.service->registry().connected().empty(); },
                             "the removed peer's disconnection");
    b.stop();
    a.stop();
}

TEST(NetworkService, AConnectionToItselfIsDroppedAndNotDialledAgain) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, {});
    a.start();
    const net::PeerAddress self = a.address();
    ASSERT_TRUE(a.service->add_peer(self));
    rt_test::await_condition([&] { return a.service->registry().is_own_address(self); }, "the own address noted");
    rt_test::await_condition([&] { return a.target(self)->last_error.has_value(); }, "the outcome of the attempt");
    EXPECT_EQ(a.target(self)->last_error, std::optional<std::string>("connected to this node itself"));
    const auto attempted = a.target(self)->last_attempt;
    // The loop ended: a later command finds it finished and starts a new one,
    // which stops at once for the same reason without another attempt.
    rt_test::await_condition([&] { return a.service->registry().connected().empty(); }, "both ends closed");
    EXPECT_EQ(a.target(self)->last_attempt, attempted);
    a.stop();
}

// Live inbound and outbound connections, an outbound loop waiting to retry,
// and silent inbound peers: once the stop returns, every task has let go of
// the node, with no wait for stragglers.
TEST(NetworkService, OrderedStopEndsEveryTask) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(5));
    ServiceNode b(rt, {}, "127.0.0.2");
    a.start();
    // The port of a listener that is closed again: nobody answers there.
    ServiceNode gone(rt, {}, "127.0.0.4");
    gone.start();
    const net::PeerAddress nobody = gone.address();
    gone.stop();
    b.start({a.address(), nobody});
    // Synced first: a block job on the blocking pool may rightly finish after an abort.
    rt_test::await_condition(
        [&] { return b.target(a.address())->connected && b.target(nobody)->last_error && b.tip() == a.tip(); },
        "a connected and synced target and a refused one");
    std::vector<RawSocket> silent;
    for (int i = 1; i <= 8; ++i) {
        silent.emplace_back(b.port(), "127.20.0." + std::to_string(i), b.ip);
        std::string pending;
        ASSERT_TRUE(read_envelope_of(silent.back(), HELLO, pending));
    }
    b.stop();
    EXPECT_EQ(b.node.use_count(), 1) << "a task of the stopped service still runs";
    for (auto& peer : silent) EXPECT_TRUE(peer.read_until_closed().closed);
    EXPECT_EQ(b.relay.send(*net::RelayedEnvelope::encode(
                  std::make_shared<const p2p::Envelope>(p2p::Envelope{p2p::Inventory{}}))),
              0u);
    a.stop();
    EXPECT_EQ(a.node.use_count(), 1) << "a task of the other service still runs";
}

}  // namespace
}  // namespace ozra::app::network_service::test
