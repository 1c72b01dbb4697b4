#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "consensus/hashing.hpp"
#include "network_service/service_harness.hpp"

namespace ozra::app::network_service::test {
namespace {

using namespace std::chrono_literals;
using consensus_node::test::address_of;
using consensus_node::test::keys;
using consensus_node::test::main_up_to;
using consensus_node::test::outputs_of;
using consensus_node::test::transfer;

// The durations a node runs with; each changes what a peer may get away with.
TEST(NetworkTimings, DefaultsAreTheNodes) {
    const NetworkTimings t;
    const struct {
        const char* name;
        std::chrono::milliseconds value;
        std::chrono::milliseconds expected;
    } rows[] = {
        {"first complete line after our Hello", t.read.first_line, 20s},
        {"between two complete lines", t.read.idle, 1800s},
        {"to finish a started line", t.read.line_finish, 300s},
        {"Hello re-send period", t.hello_period, 60s},
        {"each 64 KiB write piece", t.write_piece, 30s},
        {"outbound retry pause", t.outbound_retry, 5s},
        {"resolving a target", t.resolve_timeout, 10s},
        {"connecting to one address", t.connect_timeout, 10s},
        {"pause after an accept error", t.accept_error_pause, 100ms},
    };
    for (const auto& row : rows) EXPECT_EQ(row.value, row.expected) << row.name;
}

// A peer already level with the node: its Hello gets no reply.
struct LevelPeer {
    LevelPeer(ServiceNode& node, const std::string& source) : socket(node.port(), source) {
        const Hash32 tip = node.tip();
        const std::uint64_t height =
            with_node(node.rt, node.node, [](consensus_node::Node& n) { return n.chain().tip().height; });
        socket.send(line_of(p2p::Envelope{hello_at(tip, height)}));
        if (!read_envelope_of(socket, HELLO, pending)) throw std::runtime_error("no Hello from the node");
    }
    RawSocket socket;
    std::string pending;
};

// The fixture miner's outputs on the node's tip, largest first.
std::vector<std::pair<consensus::OutPoint, consensus::Output>> miner_funds(ServiceNode& node) {
    return with_node(node.rt, node.node,
                     [](consensus_node::Node& n) { return outputs_of(n.tip_state(), address_of(keys().miner)); });
}

// What a Transactions envelope publishes: only the transactions it newly
// pooled, once each, in ascending id order, and the sender gets them back too.
TEST(Dispatch, PublishesOnlyNewlyPooledTransactionsInIdOrder) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(30));
    a.start();
    const auto funds = miner_funds(a);
    ASSERT_GE(funds.size(), 3u);
    auto pay = [&](std::size_t i) {
        return transfer(keys().miner, funds[i].first, funds[i].second.value, address_of(keys().recipient), 500'000,
                        1'000);
    };
    const consensus::Transaction pending = pay(0), first = pay(1), second = pay(2);
    consensus::Transaction refused = pay(0);
    refused.outputs[0].value += 1;  // its signature no longer holds
    // Pending from before (as restored at start-up): not news of this run.
    ASSERT_EQ(with_node(rt, a.node, [&](consensus_node::Node& n) { return n.restore_mempool({pending}, {}, {}); }), 1u);

    LevelPeer sender(a, "127.1.0.1");
    LevelPeer watcher(a, "127.2.0.1");
    std::vector<consensus::Transaction> expected{first, second};
    std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
        return consensus::transaction_id(x) < consensus::transaction_id(y);
    });
    // Sent largest id first, with the smaller one twice.
    sender.socket.send(line_of(p2p::Envelope{p2p::Transactions{{pending, expected[1], refused, expected[0], expected[0]}}}));
    for (auto* peer : {&sender, &watcher}) {
        auto relayed = read_envelope_of(peer->socket, TRANSACTIONS, peer->pending);
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->get_if<p2p::Transactions>()->transactions, expected);
    }
    a.stop();
}

// A Tickets envelope: the tickets are verified before the node takes them;
// only the one newly pooled is relayed, not the one pending from before nor
// one whose signature fails.
TEST(Dispatch, RelaysOnlyNewlyPooledTicketsWithGoodSignatures) {
    constexpr std::size_t TICKETS = 7;
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(30));
    a.start();
    const auto funds = miner_funds(a);
    ASSERT_GE(funds.size(), 3u);
    auto buy = [&](std::size_t i, std::uint8_t seed) {
        return consensus_node::test::ticket(keys().miner, funds[i].first, funds[i].second.value, 4'000'000, 5'000, 20,
                                            seed);
    };
    const consensus::TicketTransaction pending = buy(0, 1), fresh = buy(1, 2);
    consensus::TicketTransaction spoilt = buy(2, 3);
    spoilt.inputs[0].signature[5] ^= 0x01;
    ASSERT_EQ(with_node(rt, a.node, [&](consensus_node::Node& n) { return n.restore_mempool({}, {pending}, {}); }), 1u);

    LevelPeer sender(a, "127.1.0.3");
    LevelPeer watcher(a, "127.2.0.3");
    sender.socket.send(line_of(p2p::Envelope{p2p::Tickets{{pending, spoilt, fresh, fresh}}}));
    auto relayed = read_envelope_of(watcher.socket, TICKETS, watcher.pending);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->get_if<p2p::Tickets>()->tickets, std::vector<consensus::TicketTransaction>{fresh});
    EXPECT_TRUE(with_node(rt, a.node, [&](consensus_node::Node& n) {
        return n.ticket_pool().contains(fresh.id()) && !n.ticket_pool().contains(spoilt.id()) &&
               n.ticket_pool().size() == 2;
    }));
    a.stop();
}

// A Candidates envelope: verified before the node takes them; what goes on is
// the candidate pooled as it is, not a twin with its header (and so its hash)
// that carries other transactions, nor one whose signature fails.
TEST(Dispatch, RelaysTheCandidatePooledNotATwinSharingItsHash) {
    constexpr std::size_t CANDIDATES = 8;
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(29));
    a.start();
    const auto funds = miner_funds(a);
    ASSERT_GE(funds.size(), 2u);
    const auto winners =
        with_node(rt, a.node, [](consensus_node::Node& n) { return n.next_winners().value()->winners; });
    ASSERT_EQ(winners.size(), 1u);
    auto pay = [&](std::size_t i) {
        return transfer(keys().miner, funds[i].first, funds[i].second.value, address_of(keys().recipient), 500'000,
                        1'000);
    };
    const consensus::Sidecar honest = consensus_node::test::signed_candidate(winners[0], {pay(0)}, keys().miner);
    consensus::Sidecar twin = honest;
    twin.transactions = {pay(1)};
    ASSERT_EQ(twin.header.hash(), honest.header.hash());
    const consensus::Sidecar forged = consensus_node::test::signed_candidate(winners[0], {pay(1)}, keys().recipient);

    LevelPeer sender(a, "127.1.0.4");
    LevelPeer watcher(a, "127.2.0.4");
    sender.socket.send(line_of(p2p::Envelope{p2p::Candidates{{forged, honest, twin}}}));
    auto relayed = read_envelope_of(watcher.socket, CANDIDATES, watcher.pending);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->get_if<p2p::Candidates>()->candidates, std::vector<consensus::Sidecar>{honest});
    EXPECT_TRUE(with_node(rt, a.node, [&](consensus_node::Node& n) {
        return n.pending_candidates() == std::vector<consensus::Sidecar>{honest} &&
               n.transaction_pool().contains(consensus::transaction_id(honest.transactions[0])) &&
               !n.transaction_pool().contains(consensus::transaction_id(twin.transactions[0]));
    }));
    a.stop();
}

// A block range whose second block fails: the first stays, its tip is
// announced, the connection ends and the third block is never seen.
TEST(Dispatch, ABlockRangeStopsAtTheFailingBlock) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(10));
    a.start();
    LevelPeer sender(a, "127.1.0.1");
    LevelPeer watcher(a, "127.2.0.1");
    const auto ahead = main_up_to(13);
    consensus::HeartbeatBlock broken = ahead[11];
    broken.header.nonce ^= 1;  // its proof of work fails
    sender.socket.send(line_of(p2p::Envelope{p2p::Blocks{{ahead[10], broken, ahead[12]}}}));
    auto announced = read_envelope_of(watcher.socket, INVENTORY, watcher.pending);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->get_if<p2p::Inventory>()->block_hashes, std::vector<Hash32>{ahead[10].header.hash()});
    EXPECT_TRUE(sender.socket.read_until_closed().closed);
    EXPECT_EQ(a.tip(), ahead[10].header.hash());
    EXPECT_FALSE(with_node(rt, a.node, [&](consensus_node::Node& n) {
        return n.chain().knows(ahead[12].header.hash());
    }));
    a.stop();
}

// A range checked ahead on several threads is refused at its first block
// with a wrong post-state root, wherever that block lies: the blocks before
// it are stored and announced, it and the blocks after it are not kept, and
// the connection ends, as when every block was checked on its own.
TEST(Dispatch, ARangeStopsAtItsFirstWrongStateRoot) {
    const auto& f = ozra::testing::chain_fixture();
    const struct {
        std::uint64_t height;  // the node's main-chain tip
        std::size_t wrong_at;  // the range's block with the wrong root
    } cases[] = {{25, 1}, {20, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wrong_at);
        runtime::Runtime rt(4);
        ServiceNode a(rt, main_up_to(c.height));
        a.start();
        LevelPeer sender(a, "127.1.0.4");
        LevelPeer watcher(a, "127.2.0.4");
        std::vector<consensus::HeartbeatBlock> range(f.main().begin() + c.height, f.main().begin() + 25);
        range.push_back(f.side()[0]);
        range.insert(range.end(), f.invalid_branch().begin(), f.invalid_branch().begin() + 2);
        ASSERT_EQ(range[c.wrong_at].header.hash(), f.invalid_block);
        sender.socket.send(line_of(p2p::Envelope{p2p::Blocks{range}}));
        const Hash32 last_kept = range[c.wrong_at - 1].header.hash();
        auto announced = read_envelope_of(watcher.socket, INVENTORY, watcher.pending);
        ASSERT_TRUE(announced);
        EXPECT_EQ(announced->get_if<p2p::Inventory>()->block_hashes, std::vector<Hash32>{last_kept});
        EXPECT_TRUE(sender.socket.read_until_closed().closed);
        EXPECT_EQ(a.tip(), last_kept);
        with_node(rt, a.node, [&](consensus_node::Node& n) {
            for (std::size_t i = 0; i < range.size(); ++i) {
                EXPECT_EQ(n.chain().block(range[i].header.hash()) != nullptr, i < c.wrong_at) << i;
            }
            EXPECT_TRUE(n.chain().rejected_hashes().contains(f.invalid_block));
            return 0;
        });
        a.stop();
    }
}

// Every block of a range has a hold of its own, and a task that waits for the
// node mutex while a range comes in is not passed over: queued behind the
// import, it gets the mutex before the range's first block is taken (the
// first hold only copies the state the range extends, to check the range's
// blocks ahead with the mutex free), not after the range.
TEST(Dispatch, ATaskWaitingBehindABlockRangeGetsTheMutexAfterOneBlock) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(10));
    a.start();
    LevelPeer sender(a, "127.1.0.2");
    const auto ahead = main_up_to(18);
    // A first block, once taken, shows that the connection handled the peer's
    // Hello: the next hold it waits for is the range's.
    sender.socket.send(line_of(p2p::Envelope{p2p::Blocks{{ahead[10]}}}));
    rt_test::await_condition([&] { return a.tip() == ahead[10].header.hash(); }, "the first block");
    std::optional<runtime::MutexGuard<consensus_node::Node>> held(rt_test::run_within(rt, a.node->lock()));
    sender.socket.send(line_of(p2p::Envelope{p2p::Blocks{std::vector<consensus::HeartbeatBlock>(ahead.begin() + 11, ahead.end())}}));
    rt_test::await_condition([&] { return a.node->waiting() >= 1; }, "the range waiting for the node");

    std::optional<std::uint64_t> seen_height;
    std::thread waiter([&] {
        auto guard = rt_test::run_within(rt, a.node->lock());
        seen_height = guard->chain().tip().height;
    });
    rt_test::await_condition([&] { return a.node->waiting() >= 2; }, "the second task queued behind the import");
    held.reset();
    waiter.join();
    EXPECT_EQ(seen_height, 11u);

    rt_test::await_condition([&] { return a.tip() == ahead.back().header.hash(); }, "the rest of the range");
    a.stop();
}

// A range that extends the tip is followed up before it is stored: while a
// task holds the node mutex after the range's first hold, before any of its
// blocks is taken, the request arrives, led by the range's last block. It stands for the reply: the next
// request the peer sees follows the next range.
TEST(Dispatch, ARangeOnTheTipIsFollowedUpBeforeItIsStored) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(10));
    a.start();
    const auto ahead = main_up_to(30);
    const auto hash_at = [&](std::size_t height) {
        return height == 0 ? consensus::chain_params().genesis_hash : ahead[height - 1].header.hash();
    };
    const auto range = [&](std::size_t first, std::size_t last) {
        return p2p::Envelope{p2p::Blocks{std::vector<consensus::HeartbeatBlock>(ahead.begin() + first - 1, ahead.begin() + last)}};
    };
    RawSocket peer(a.port(), "127.1.0.3");
    std::string pending;
    peer.send(line_of(p2p::Envelope{hello_at(hash_at(30), 30)}));
    ASSERT_TRUE(read_envelope_of(peer, HELLO, pending));
    // The node's answer to the Hello shows that the connection is past it.
    ASSERT_TRUE(read_envelope_of(peer, INVENTORY, pending));

    std::optional<runtime::MutexGuard<consensus_node::Node>> held(rt_test::run_within(rt, a.node->lock()));
    peer.send(line_of(range(11, 18)));
    rt_test::await_condition([&] { return a.node->waiting() >= 1; }, "the range waiting for the node");
    std::optional<p2p::Envelope> early;
    std::uint64_t tip_height = 0;
    std::thread holder([&] {
        auto guard = rt_test::run_within(rt, a.node->lock());
        early = read_envelope_of(peer, GET_BLOCKS, pending);
        tip_height = guard->chain().tip().height;
    });
    rt_test::await_condition([&] { return a.node->waiting() >= 2; }, "a second task queued for the node");
    held.reset();
    holder.join();
    ASSERT_TRUE(early) << "no request while the import waited for the node";
    EXPECT_EQ(tip_height, 10u);
    std::vector<Hash32> locator;
    for (std::size_t h = 18; h >= 9; --h) locator.push_back(hash_at(h));
    locator.insert(locator.end(), {hash_at(7), hash_at(3), hash_at(0)});
    EXPECT_EQ(*early, (p2p::Envelope{p2p::GetBlocks{locator, 8}}));

    rt_test::await_condition([&] { return a.tip() == hash_at(18); }, "the range stored");
    peer.send(line_of(range(19, 26)));
    const auto next = read_envelope_of(peer, GET_BLOCKS, pending);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->get_if<p2p::GetBlocks>()->locator.front(), hash_at(26));
    a.stop();
}

// A node that let go of its oldest blocks answers GetBlocks with the blocks
// a node holding every block gives: read back from its store below its live
// window, held above it, and both across the floor.
TEST(Dispatch, GetBlocksIsAnsweredWithTheBlocksLetGoAsStored) {
    runtime::Runtime rt(2);
    std::vector<consensus::HeartbeatBlock> active;
    for (const auto* block : ozra::testing::branch_chain(ozra::testing::long_chain_fixture(), "stratum_era"))
        active.push_back(*block);
    ServiceNode a(rt, active);
    a.start();
    LevelPeer peer(a, "127.1.0.4");
    const auto hash_at = [&](std::uint64_t height) {
        return height == 0 ? consensus::chain_params().genesis_hash : active[height - 1].header.hash();
    };
    const std::uint64_t floor = active.size() - consensus::LIVE_WINDOW;
    for (const std::uint64_t after : {std::uint64_t{0}, floor - 4, active.size() - 8}) {
        peer.socket.send(line_of(p2p::Envelope{p2p::GetBlocks{{hash_at(after)}, 8}}));
        const auto reply = read_envelope_of(peer.socket, BLOCKS, peer.pending);
        ASSERT_TRUE(reply) << "after " << after;
        const auto& blocks = reply->get_if<p2p::Blocks>()->blocks;
        ASSERT_EQ(blocks.size(), 8u) << "after " << after;
        for (std::size_t i = 0; i < blocks.size(); ++i)
            EXPECT_TRUE(blocks[i] == active[after + i]) << "height " << after + i + 1;
    }
    a.stop();
}

}  // namespace
}  // namespace ozra::app::network_service::test
